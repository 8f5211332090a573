// A property every fuzz target asserts: when it breaks, say which and where,
// then stop so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qel::fuzz {

[[noreturn]] inline void fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}

}  // namespace qel::fuzz

#define check(cond) ((cond) ? (void)0 : qel::fuzz::fail(#cond, __LINE__))
