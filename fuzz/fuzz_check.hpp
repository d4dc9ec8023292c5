#pragma once

#include <cstdio>
#include <cstdlib>

// A failed property in a fuzz target: report and abort so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, \
                   __FILE__, __LINE__);                               \
      std::abort();                                                   \
    }                                                                 \
  } while (0)
