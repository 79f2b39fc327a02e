/*
 * Prints the failed expression and its place in the source to stderr, then aborts, so neither
 * function returns to its caller.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base::internal {
void CheckFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "check failed: %s at %s:%d\n", expr, file, line);
  std::abort();
}
}  // namespace base::internal

#include "base/result.h"

namespace base::internal {
void MustFailed(const Error& err, const char* expr, const char* file, int line) {
  // The temporary from Message() lives until this call ends, which keeps c_str() valid.
  std::fprintf(stderr, "MUST(%s) failed at %s:%d: %s\n", expr, file, line, err.Message().c_str());
  std::abort();
}
}  // namespace base::internal
