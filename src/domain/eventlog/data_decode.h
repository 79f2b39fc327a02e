#pragma once
// Internal: decoding an event's data into a record, all or nothing. Data that is empty or
// does not decode as the record gives nothing, so a half-filled record never reaches a summary.

#include <optional>

#include "base/json.h"

namespace domain::eventlog::internal {

template <class T>
std::optional<T> DecodeData(const base::json::RawMessage& data) {
  if (data.text.empty()) return std::nullopt;
  T out{};
  if (base::json::Unmarshal(data.text, out)) return std::nullopt;
  return out;
}

}  // namespace domain::eventlog::internal
