#pragma once
// The process logger. Every record goes to one sink as one write; the default sink writes
// to standard error with the local date and time as "YYYY/MM/DD HH:MM:SS ". Start-up
// replaces it with the log file and standard error behind the log-time prefix.
//
//   base::log::Printf("tarnwick: {}: {}", step, err);

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>

namespace base::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // One whole record, ending in "\n". Called with the logger's lock held: writes never
  // interleave.
  virtual void Write(std::string_view record) = 0;
};

// Replaces the sink; nullptr restores the default. Returns the previous sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
// The default sink (standard error with the date and time prefix).
std::shared_ptr<Sink> DefaultSink();

// Logs one record; a final "\n" is added when missing.
void Line(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base::log
