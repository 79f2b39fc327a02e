/*
 * Ends each message with a newline and passes it, under one process-wide lock, to the current
 * sink. Lock and current sink sit in statics that are never destroyed, so threads may still log
 * during exit. The lock isn't recursive: a sink that logs from its own Write would deadlock.
 */
#include "base/log.h"
#include "base/no_destructor.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace base::log {
namespace {

// One write may take only part of the data, so the loop goes on with the rest; an error other than
// EINTR drops it.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    // Joined first, so prefix and record go out together.
    std::string line(prefix, n);
    line.append(record);
    WriteAll(2, line);
  }
};

std::mutex& Mu() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}
std::shared_ptr<Sink>& Current() {
  static base::NoDestructor<std::shared_ptr<Sink>> sink(DefaultSink());
  return *sink;
}

}  // namespace

std::shared_ptr<Sink> DefaultSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> l(Mu());
  std::shared_ptr<Sink> old = std::move(Current());
  Current() = sink ? std::move(sink) : DefaultSink();
  return old;
}

void Line(std::string_view text) {
  std::string record(text);
  if (record.empty() || record.back() != '\n') record += '\n';
  std::lock_guard<std::mutex> l(Mu());
  Current()->Write(record);
}

}  // namespace base::log
