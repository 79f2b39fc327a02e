#pragma once
// The one buffered byte reader: a buffer over a source of bytes (a file descriptor, possibly
// bounded to a length, or a block of memory). Readers that scan large inputs work on the
// buffered bytes directly (Peek, Consume) instead of byte by byte or line by line.
//
//   bufio::FdSource source(fd, path, size_at_open);   // nothing past the size taken at open
//   bufio::Reader reader(source, 64 * 1024);
//   for (;;) {
//     std::string_view bytes = TRY(reader.Peek());
//     if (bytes.empty()) break;                       // end of input
//     size_t used = Scan(bytes);
//     reader.Consume(used);
//   }

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::bufio {

// Where a Reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; 0 means end of input.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor it does not own from its current offset, retrying interrupted
// reads, and ends the input after `limit` bytes. Read errors read "read NAME: <reason>".
class FdSource final : public ByteSource {
 public:
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  FdSource(int fd, std::string name, uint64_t limit = kNoLimit) : fd_(fd), name_(std::move(name)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
  uint64_t left_;
};

// Reads a block of memory that outlives it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

class Reader {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // `source` must outlive the reader. A buffer size of 0 counts as 1.
  explicit Reader(ByteSource& source, size_t buffer_size = kDefaultBufferSize);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The buffered bytes not yet consumed, reading more from the source only when none are
  // left. Empty at end of input; a read error of the source is returned as it is, and the
  // next call reads again.
  base::Result<std::string_view> Peek() {
    if (pos_ < end_) return std::string_view(buf_.get() + pos_, end_ - pos_);
    return Fill();
  }
  // Marks the first `n` bytes of the last Peek as read.
  void Consume(size_t n) { pos_ += n; }
  size_t buffer_size() const { return size_; }

 private:
  base::Result<std::string_view> Fill();

  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace platform::bufio
