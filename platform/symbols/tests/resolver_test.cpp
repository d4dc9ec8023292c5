/*
 * Checks the real lookup against a C library function and the fake one against its own
 * definitions.
 */
#include "lumaphore/platform/symbols/resolver.hpp"

#include <gtest/gtest.h>

#include <cstring>


namespace lumaphore::platform::symbols {
namespace {

TEST(ProcessSymbols, FindsLoadedSymbolsAndNothingElse) {
  auto& r = process_symbols();
  EXPECT_EQ(r.find("strlen"), reinterpret_cast<void*>(&std::strlen));
  EXPECT_EQ(r.find("lumaphore_texture_publish"), nullptr);
  EXPECT_EQ(r.find(nullptr), nullptr);
}

TEST(FakeSymbols, AnswersWhatWasDefinedAndRecordsLookups) {
  FakeSymbolResolver r;
  int x = 0;
  r.define("here", &x);
  EXPECT_EQ(r.find("here"), &x);
  EXPECT_EQ(r.find("missing"), nullptr);
  // Both lookups appear in the order they were made, the miss included; define() adds no entry.
  EXPECT_EQ(r.lookups(), (std::vector<std::string>{"here", "missing"}));
}

}  // namespace
}  // namespace lumaphore::platform::symbols
