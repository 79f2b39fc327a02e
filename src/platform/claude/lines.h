#pragma once
// Output lines of a CLI child, each with its line feed when it had one. A line has no length
// limit: a tool result can be as long as the CLI makes it.

#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace platform::claude {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line; kErrEOF at the end of input; any other error is a read error.
  virtual base::Result<std::string> Next() = 0;
};

// The lines of a byte stream. `read` returns at least one byte, kErrEOF at the end, or an
// error.
class ByteLines final : public LineSource {
 public:
  using ReadFn = std::function<base::Result<size_t>(std::span<char>)>;
  explicit ByteLines(ReadFn read) : read_(std::move(read)) {}
  base::Result<std::string> Next() override;

 private:
  ReadFn read_;
  std::string buf_;
  size_t pos_ = 0;      // where the next line starts in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed between pos_ and here
  base::Error end_;     // kErrEOF or the read error, once reached
};

// The lines of a text in memory.
class TextLines final : public LineSource {
 public:
  explicit TextLines(std::string text) : text_(std::move(text)) {}
  base::Result<std::string> Next() override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Hands lines from one thread to another, in order. The writer waits while `capacity` lines
// are queued, so a slow reader slows the writer down instead of filling memory.
class LinePipe final : public LineSource {
 public:
  explicit LinePipe(size_t capacity = 256) : capacity_(capacity) {}
  // Queues a line; false once the reader has closed its end.
  bool Push(std::string line);
  // Ends the stream after the queued lines: the reader then gets `err`, or kErrEOF for nil.
  void CloseWrite(base::Error err);
  // The reader is gone: queued lines are dropped and further pushes fail.
  void CloseRead();
  base::Result<std::string> Next() override;

 private:
  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  bool write_closed_ GUARDED_BY(mu_) = false;
  bool read_closed_ GUARDED_BY(mu_) = false;
  base::Error end_ GUARDED_BY(mu_);
};

}  // namespace platform::claude
