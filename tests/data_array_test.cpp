// Result arrays: what a query gives the caller, for each record type.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <type_traits>

#include "../sdk/data_array.h"

namespace {

// Freeing is release()'s job alone: deleting through the interface must
// not compile.
static_assert(!std::is_destructible<vexotrade::DataArray<Order>>::value, "delete through DataArray compiles");
static_assert(!std::has_virtual_destructor<vexotrade::DataArray<Order>>::value, "DataArray has a virtual destructor");

// The five operations are the whole interface: implementing them is enough.
struct FiveOps : vexotrade::DataArray<Order> {
  int status() override { return 0; }
  Order* data() override { return nullptr; }
  int count() override { return 0; }
  Order* at(int) override { return nullptr; }
  void release() override {}
};
static_assert(!std::is_abstract<FiveOps>::value, "DataArray has more than five pure operations");

// Record i of a fixture: its first byte marks it, the rest stays zero.
template <typename T>
std::vector<T> records(int n) {
  std::vector<T> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::memset(&out[i], 0, sizeof(T));
    reinterpret_cast<unsigned char*>(&out[i])[0] = static_cast<unsigned char>('A' + i);
  }
  return out;
}

template <typename T>
unsigned char mark(const T* record) {
  return reinterpret_cast<const unsigned char*>(record)[0];
}

template <typename T>
class DataArrayTest : public ::testing::Test {};
using RecordTypes = ::testing::Types<Order, ExecRpt, Position, AccountStatus>;
TYPED_TEST_SUITE(DataArrayTest, RecordTypes);

TYPED_TEST(DataArrayTest, FailedCallHasCodeAndNoRecords) {
  const auto source = records<TypeParam>(2);
  vexotrade::DataArray<TypeParam>* array = make_data_array<TypeParam>(1013, source.data(), 2);
  EXPECT_EQ(array->status(), 1013);
  EXPECT_EQ(array->count(), 0);
  EXPECT_EQ(array->data(), nullptr);
  EXPECT_EQ(array->at(0), nullptr);
  array->release();
}

TYPED_TEST(DataArrayTest, SuccessWithoutRecordsHasEmptyArray) {
  vexotrade::DataArray<TypeParam>* array = make_data_array<TypeParam>(0, nullptr, 0);
  EXPECT_EQ(array->status(), 0);
  EXPECT_EQ(array->count(), 0);
  EXPECT_NE(array->data(), nullptr);
  EXPECT_EQ(array->at(0), nullptr);
  array->release();
}

TYPED_TEST(DataArrayTest, RecordsAreOwnCopyAndAtStaysInRange) {
  auto source = records<TypeParam>(3);
  vexotrade::DataArray<TypeParam>* array = make_data_array<TypeParam>(0, source.data(), 3);
  // The caller's array outlives the buffer it was copied from.
  source = records<TypeParam>(0);

  ASSERT_EQ(array->count(), 3);
  ASSERT_NE(array->data(), nullptr);
  EXPECT_EQ(array->at(0), array->data());
  EXPECT_EQ(mark(array->at(0)), 'A');
  EXPECT_EQ(mark(array->at(2)), 'C');
  EXPECT_EQ(array->at(2), array->data() + 2);
  for (int outside : {3, 4, -1, INT_MIN, INT_MAX}) EXPECT_EQ(array->at(outside), nullptr) << outside;
  array->release();
}

}  // namespace
