#pragma once
// gMock matchers for errors and results:
//   EXPECT_THAT(err, IsOk());                 // no error (Error, Result or Partial)
//   EXPECT_THAT(err, ErrorIs(&kErrNotFound)); // Is() through the chain
//   EXPECT_THAT(err, ErrorText("paths: invalid agent id \"..\""));
// There is deliberately no "any error" matcher: name the error you expect.

#include <gmock/gmock.h>

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace base::testing {

namespace internal {
inline const Error& ToError(const Error& e) { return e; }
template <class T>
Error ToError(const Result<T>& r) {
  return r.error();
}
template <class T>
const Error& ToError(const Partial<T>& p) {
  return p.error;
}
}  // namespace internal

MATCHER(IsOk, "has no error") {
  Error e = internal::ToError(arg);
  if (e) *result_listener << "error: " << e.Message();
  return !e;
}

MATCHER_P(ErrorIs, sentinel, std::string("is error \"") + std::string(sentinel->text()) + "\"") {
  Error e = internal::ToError(arg);
  *result_listener << "error: " << e.Message();
  return Is(e, *sentinel);
}

MATCHER_P(ErrorText, text, std::string("has error text \"") + std::string(text) + "\"") {
  Error e = internal::ToError(arg);
  *result_listener << "error: " << e.Message();
  return e && e.Message() == std::string(text);
}

MATCHER_P(ErrorHasSubstr, text, std::string("has error text containing \"") + std::string(text) + "\"") {
  Error e = internal::ToError(arg);
  *result_listener << "error: " << e.Message();
  return e && e.Message().find(std::string(text)) != std::string::npos;
}

}  // namespace base::testing
