/*
 * Writes an empty weekday list as JSON null instead of an empty array, and reads through the plain
 * vector decoder.
 */
#include "domain/tasks/records.h"

namespace domain::tasks {

void JsonEncode(base::json::Writer& w, const Weekdays& days) {
  if (days.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int64_t d : days) w.Int(d);
  w.EndArray();
}

base::Error JsonDecode(const base::json::Value& j, Weekdays& days) {
  // The cast picks the vector overload; without it this function would call itself.
  return base::json::Decode(j, static_cast<std::vector<int64_t>&>(days));
}

}  // namespace domain::tasks
