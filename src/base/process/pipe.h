#pragma once
// The caller's ends of a child's pipes. Reads and writes block, but Interrupt (from any
// thread) wakes them with kErrClosed, so a reader thread of a protocol can be shut down
// without closing a descriptor under it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base::process {

// A line longer than the reader's limit.
inline constexpr Sentinel kErrLineTooLong{"line too long"};

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The read end of a child's stdout or stderr.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads what is there (at least one byte); kErrEOF when the writers are gone, kErrClosed
  // after Interrupt.
  Result<size_t> Read(std::span<char> buf);
  // The next line without its "\n" (a final "\r" is kept). A last line without "\n" is
  // returned before kErrEOF. A line longer than `max_line` bytes fails with kErrLineTooLong
  // and is skipped up to its end, so the next call reads the line after it.
  Result<std::string> ReadLine(size_t max_line = 64 << 20);
  // Everything up to end of file.
  Result<std::string> ReadAll();
  // Wakes blocked and future reads with kErrClosed. Thread-safe.
  void Interrupt();
  int fd() const { return fd_.get(); }

 private:
  Result<size_t> Fill();

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd
  std::string buf_;
  size_t pos_ = 0;
};

// The write end of a child's stdin. A write to a child that closed its stdin returns an
// EPIPE error instead of raising SIGPIPE in this process.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `data`; kErrClosed after Close or Interrupt.
  Error Write(std::string_view data);
  // Closes the pipe so the child reads end of file. Not thread-safe against Write; use
  // Interrupt to wake a blocked writer first.
  Error Close();
  // Wakes blocked and future writes with kErrClosed. Thread-safe.
  void Interrupt();

 private:
  UniqueFd fd_;
  UniqueFd wake_;
};

}  // namespace base::process
