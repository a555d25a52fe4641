// The library's one implementation of vexotrade::DataArray<T>.
#pragma once

#include <algorithm>
#include <cstring>

#include "vexotrade_data_array.h"
#include "vexotrade_def.h"

template <typename T>
class CDataArrayImp final : public vexotrade::DataArray<T> {
 public:
  // An array of no records (null data) with the call's code as its status.
  // Made with new only: release() deletes it.
  explicit CDataArrayImp(int status) : data_(nullptr), count_(0), status_(status) {}

  CDataArrayImp(const CDataArrayImp&) = delete;
  CDataArrayImp& operator=(const CDataArrayImp&) = delete;

  // Takes a copy of `count` records: an empty array, not null, when there
  // are none, so that a successful call is told from a failed one by data().
  void assign(const T* records, int count) {
    if (records == nullptr || count < 0) count = 0;
    T* copy = new T[count > 0 ? count : 0];
    if (count > 0) std::memcpy(copy, records, sizeof(T) * static_cast<size_t>(count));
    delete[] data_;
    data_ = copy;
    count_ = count;
  }

  int status() override { return status_; }
  T* data() override { return data_; }
  int count() override { return count_; }
  T* at(int index) override { return index >= 0 && index < count_ ? data_ + index : nullptr; }
  void release() override {
    delete[] data_;
    data_ = nullptr;
    delete this;
  }

 private:
  ~CDataArrayImp() = default;

  T* data_;
  int count_;
  int status_;
};

// A query's result as the caller gets it: the code as status and, when the
// code is 0, a copy of the `count` records.
template <typename T>
vexotrade::DataArray<T>* make_data_array(int code, const T* records, int count) {
  auto* array = new CDataArrayImp<T>(code);
  if (code == 0) array->assign(records, count);
  return array;
}

extern template class CDataArrayImp<Order>;
extern template class CDataArrayImp<ExecRpt>;
extern template class CDataArrayImp<Position>;
extern template class CDataArrayImp<AccountStatus>;
