#include "lumaphore/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumaphore {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Err(std::string("odd"));
  return n / 2;
}

Result<void, std::string> check_even(int n) {
  LUMAPHORE_TRY_VOID(half(n));
  return {};
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypeStayApart) {
  Result<std::string, std::string> v = std::string("value");
  Result<std::string, std::string> e = Err(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidAndPropagation) {
  EXPECT_TRUE(check_even(4).ok());
  auto r = check_even(5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "odd");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, int> r = std::make_unique<int>(7);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace lumaphore

namespace lumaphore {
namespace {

Result<int, std::string> quarter(int n) {
  LUMAPHORE_TRY(int h, half(n));
  LUMAPHORE_TRY(int q, half(h));
  return q;
}

TEST(Result, TryDeclaresOrReturns) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
}

}  // namespace
}  // namespace lumaphore
