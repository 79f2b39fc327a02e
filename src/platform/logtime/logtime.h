#pragma once
// The local-time prefix of every log record: "2025-03-02T14:05:09.007+02:00 " (three digits
// of milliseconds, the offset as +hh:mm or -hh:mm, "Z" for a zero offset, then a blank).

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace platform::logtime {

// The prefix for `t` in the process's local zone (localtime::Zone::Local).
std::string Prefix(base::SystemTime t);

// A log sink that puts the prefix in front of each record and hands prefix and record on as
// one write, to another sink or to a file descriptor (not owned). The logger serialises
// writes; Writer adds no lock.
class Writer final : public base::log::Sink {
 public:
  explicit Writer(std::shared_ptr<base::log::Sink> out, base::Clock& clock = base::RealClock());
  explicit Writer(int fd, base::Clock& clock = base::RealClock());

  void Write(std::string_view record) override;
  // Writes one record and reports how many of its own bytes went out: the output's count
  // minus the prefix, never below 0, with the output's error (a sink reports everything).
  size_t WriteRecord(std::string_view record, base::Error* err = nullptr);

 private:
  std::shared_ptr<base::log::Sink> sink_;
  int fd_ = -1;
  base::Clock& clock_;
};

}  // namespace platform::logtime
