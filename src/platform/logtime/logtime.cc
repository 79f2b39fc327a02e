#include "platform/logtime/logtime.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "platform/localtime/localtime.h"

namespace platform::logtime {

std::string Prefix(base::SystemTime t) {
  localtime::CivilTime c = localtime::Zone::Local().At(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second, static_cast<int>(c.nanosecond / 1000000));
  std::string out(buf, static_cast<size_t>(n));
  if (c.offset_seconds == 0) {
    out += "Z ";
  } else {
    int off = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d ", c.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Writer::Writer(std::shared_ptr<base::log::Sink> out, base::Clock& clock) : sink_(std::move(out)), clock_(clock) {}
Writer::Writer(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {}

void Writer::Write(std::string_view record) { (void)WriteRecord(record); }

size_t Writer::WriteRecord(std::string_view record, base::Error* err) {
  std::string line = Prefix(clock_.Now());
  size_t prefix_len = line.size();
  line.append(record);
  if (sink_) {
    sink_->Write(line);
    return record.size();
  }
  size_t written = 0;
  base::Error write_err;
  while (written < line.size()) {
    ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = base::Errno("write", errno);
      break;
    }
    if (n == 0) {
      write_err = base::kErrShortWrite;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (err != nullptr) *err = write_err;
  return written > prefix_len ? written - prefix_len : 0;
}

}  // namespace platform::logtime
