/*
 * Result arrays of the vexotrade C++ interface.
 *
 * A query method of vexotrade::Trade returns its records as a DataArray that
 * the caller owns: it carries the call's code, its own copy of the records
 * and their count, stays valid across later calls into the library, and is
 * freed by its release() operation, never by delete.
 */
#ifndef VEXOTRADE_DATA_ARRAY_H
#define VEXOTRADE_DATA_ARRAY_H

namespace vexotrade {

template <typename T>
class DataArray {
 public:
  // The code of the call that produced the array; 0 for success.
  virtual int status() = 0;
  // The first record; null when the call failed.
  virtual T* data() = 0;
  // The number of records.
  virtual int count() = 0;
  // The record at `index`; null when `index` lies outside [0, count()).
  virtual T* at(int index) = 0;
  // Frees the records and the array; the pointer is dead afterwards.
  virtual void release() = 0;

 protected:
  // Protected and not virtual: `delete array` on this interface does not
  // compile, so the only way to free an array is release(), which frees it
  // with the allocator of the library that made it.
  ~DataArray() = default;
};

}  // namespace vexotrade

#endif /* VEXOTRADE_DATA_ARRAY_H */
