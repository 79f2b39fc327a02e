/*
 * Serves bytes from one buffer that is refilled from its source only once fully consumed, so
 * unread bytes are never moved.
 */
#include "platform/filestore/buffered_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::filestore {

base::Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Errno("read", errno);
  }
}

base::Result<size_t> MemorySource::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

// A size of 0 becomes 16, since a zero-length read would look like end of input.
BufferedReader::BufferedReader(ByteSource& source, size_t buffer_size)
    : source_(source), buf_(new char[std::max<size_t>(buffer_size, 16)]),
      size_(std::max<size_t>(buffer_size, 16)) {}

base::Result<std::string_view> BufferedReader::Peek() {
  if (pos_ < end_) return std::string_view(buf_.get() + pos_, end_ - pos_);
  // Emptied before the read, so that after an error the next Peek reads again; a refill overwrites
  // earlier views.
  pos_ = end_ = 0;
  size_t got = TRY(source_.Read(buf_.get(), size_));
  end_ = got;
  return std::string_view(buf_.get(), end_);
}

}  // namespace platform::filestore
