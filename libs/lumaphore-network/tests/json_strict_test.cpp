// The strict signaling reader stops at the first violation: a hostile input
// costs what it takes to find the violation, not what the rest of it would.
// Allocations are counted by the benchmarks' allocation counter, linked into
// this test executable.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "json_strict.hpp"

namespace lumaphore::network::json {
namespace {

std::size_t allocated_while(const std::function<void()>& f) {
  const std::size_t before = bench::allocated_bytes();
  f();
  return bench::allocated_bytes() - before;
}

TEST(StrictJson, StopsAtTheFirstViolation) {
  constexpr std::size_t kInput = 2'000'000;
  const std::string deep(kInput, '[');
  const std::string repeated = R"({"a":1,"a":2,"b":)" + std::string(kInput, '[');
  for (const auto& c : {std::pair{&deep, "nesting too deep"}, std::pair{&repeated, "repeated object member"}}) {
    const std::string* input = c.first;
    const char* error = c.second;
    Result<Json, std::string> r = Json();
    const std::size_t bytes = allocated_while([&] { r = parse_strict(*input); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
    // Reading on would keep a parser stack entry per open bracket.
    EXPECT_LT(bytes, 64u * 1024) << error;
  }
}

TEST(StrictJson, ViolationsAndValues) {
  EXPECT_TRUE(parse_strict(R"({"type":"offer","sdp":"v=0"})").ok());
  EXPECT_TRUE(parse_strict(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).ok());
  EXPECT_EQ(parse_strict(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).error(), "nesting too deep");
  EXPECT_EQ(parse_strict(R"({"a":{"b":1,"b":2}})").error(), "repeated object member");
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"b":2})").ok());
  EXPECT_EQ(parse_strict(R"({"a":1} x)").error(), "not a single JSON value");
}

}  // namespace
}  // namespace lumaphore::network::json
