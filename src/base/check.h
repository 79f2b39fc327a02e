#pragma once
// BASE_CHECK: invariants only. Anything input or the environment can cause returns an Error.

namespace base::internal {
[[noreturn]] void CheckFailed(const char* expr, const char* file, int line);
}

#define BASE_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) [[unlikely]]                                   \
      ::base::internal::CheckFailed(#cond, __FILE__, __LINE__); \
  } while (0)
