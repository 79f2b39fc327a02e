#pragma once
// Formatting helpers: fmt-style formatting plus the quoting the messages use.
//   base::Quote("a\"b")          -> "\"a\\\"b\""  (double-quoted with Go-style escapes, like %q)
//   fmt::format("{}", err)       -> err.Message(), "<nil>" for no error (like %v)
//   base::Errorf("bad id {}", base::Quote(id))

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The text in double quotes with escapes for '"', '\\', control characters, invalid UTF-8
// bytes (\xNN) and non-printable runes (\uNNNN, \UNNNNNNNN); printable Unicode stays as it is.
std::string Quote(std::string_view text);
// Appends one rune's escaped form as Quote would write it, for single-quoted forms too.
void AppendQuotedRune(std::string& out, char32_t rune, char quote);
// Whether `rune` counts as printable: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintRune(char32_t rune);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}
// An error with the formatted text that keeps `cause` for Is/As (the "%w" of the text). Only for
// a text that places the cause's own elsewhere or leaves it out; context before the cause is
// `Wrap` (error.h).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::WithCause(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const base::Error& err, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", err.Message());
  }
};
