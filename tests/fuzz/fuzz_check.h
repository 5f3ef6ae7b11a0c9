// What a fuzz target checks beyond "no crash": a broken promise of the code under test ends the
// run like a crash does, so the runner keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "fuzz: check failed at %s:%d: %s (%s)\n", __FILE__,   \
                   __LINE__, #cond, what);                                       \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
