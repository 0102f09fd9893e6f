#pragma once

#include <cstdio>
#include <cstdlib>

// A property that fails stops the run with abort(), so that libFuzzer keeps the input that
// broke it as a crash file and the run can be repeated with that file alone.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
