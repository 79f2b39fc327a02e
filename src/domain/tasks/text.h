#pragma once
// The Tasks Owner's English message formatter: every user-facing sentence is its own format
// (no catalogue of translations), with these verbs: %d a whole number
// with English digit grouping ("1,000"), %s a text as it is, %q a text quoted with escapes,
// %% a percent sign. A verb without its argument prints "%!d(MISSING)"; an unknown verb prints
// as written.
//
//   MessageText text;
//   text.Printf("This Task cannot run because %d input sources are unavailable.", {int64_t{2}});

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace domain::tasks {

// "1,000", "-12,345,678", "7".
std::string GroupDigits(int64_t n);

class MessageText {
 public:
  constexpr MessageText() {}
  using Arg = std::variant<int64_t, std::string_view>;
  std::string Printf(std::string_view format, std::initializer_list<Arg> args = {}) const;
  // The sentence alone, with no arguments.
  std::string operator()(std::string_view sentence) const { return Printf(sentence); }
};

}  // namespace domain::tasks
