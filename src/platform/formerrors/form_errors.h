#pragma once
// What is wrong with a form the user filled in: messages, each optionally tied to a field.
// Owners build a List while checking a request and return List::Err(); it may be wrapped
// further (wrap it, never re-create its text). The UI layer turns the first List found in an
// error chain into JSON with Marshal, so each message shows next to its field.
//
//   formerrors::List list;
//   if (name.empty()) list.Add("name", "Enter a name.");
//   TRY(list.Err());

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace platform::formerrors {

// One form error; an empty field means the form as a whole.
struct Error {
  std::string field;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
TW_JSON_FIELDS(Error, base::json::OmitEmpty("field", &Error::field), base::json::Field("message", &Error::message))

struct List {
  std::vector<formerrors::Error> errors;  // in the order they were added

  // Appends one error; no checks (a field may repeat, an empty field is allowed).
  void Add(std::string field, std::string message);
  // No error when the list is empty; otherwise an error holding a copy of the list.
  base::Error Err() const;
  // "field: message; message; ..." in list order.
  std::string Error() const;
};
TW_JSON_FIELDS(List, base::json::Field("errors", &List::errors))

// The error node behind List::Err(): found anywhere in a chain with base::As<ListError>.
class ListError final : public base::ErrorNode {
 public:
  explicit ListError(List list) : list_(std::move(list)) {}
  void Format(std::string& out) const override;
  const List& list() const { return list_; }

 private:
  List list_;
};

// Characters (code points; an invalid byte counts as one) of a text.
size_t TextLength(std::string_view text);
// Adds "Use at most N characters." for `field` when `text` is longer than `max` characters. Every
// text a user or a browser stores has such a bound, so that a page listing it stays small.
void AddIfTooLong(List& list, std::string field, std::string_view text, size_t max);

// The compact JSON {"errors":[{"field":...,"message":...}]} of the first List in `err`'s
// chain; nothing when there is none (or it cannot be encoded).
std::optional<std::string> Marshal(const base::Error& err);

}  // namespace platform::formerrors
