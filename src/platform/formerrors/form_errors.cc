#include "platform/formerrors/form_errors.h"

#include <fmt/format.h>

namespace platform::formerrors {

void List::Add(std::string field, std::string message) {
  errors.push_back(formerrors::Error{std::move(field), std::move(message)});
}

base::Error List::Err() const {
  if (errors.empty()) return {};
  return base::Error::Make<ListError>(*this);
}

std::string List::Error() const {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    if (!errors[i].field.empty()) {
      out += errors[i].field;
      out += ": ";
    }
    out += errors[i].message;
  }
  return out;
}

size_t TextLength(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void AddIfTooLong(List& list, std::string field, std::string_view text, size_t max) {
  if (TextLength(text) > max) list.Add(std::move(field), fmt::format("Use at most {} characters.", max));
}

void ListError::Format(std::string& out) const { out += list_.Error(); }

std::optional<std::string> Marshal(const base::Error& err) {
  const ListError* node = base::As<ListError>(err);
  if (node == nullptr) return std::nullopt;
  base::Result<std::string> text = base::json::Marshal(node->list());
  if (!text.ok()) return std::nullopt;
  return std::move(text).release_value();
}

}  // namespace platform::formerrors
