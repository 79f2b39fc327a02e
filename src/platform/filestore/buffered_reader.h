#pragma once
// A buffered byte reader over a file descriptor or a block of memory. Readers that scan
// large inputs work on the buffered bytes directly (Peek, Consume) instead of byte by byte.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace platform::filestore {

// Where a BufferedReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; 0 means end of input.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor it does not own (retrying interrupted reads).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads a block of memory that outlives it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

class BufferedReader {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  explicit BufferedReader(ByteSource& source, size_t buffer_size = kDefaultBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The buffered bytes not yet consumed, reading more from the source when none are left.
  // Empty at end of input; a read error of the source is returned as it is.
  base::Result<std::string_view> Peek();
  // Marks the first `n` bytes of the last Peek as read.
  void Consume(size_t n) { pos_ += n; }
  size_t buffer_size() const { return size_; }

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace platform::filestore
