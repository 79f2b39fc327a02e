#include "platform/claude/lines.h"

#include <array>

namespace platform::claude {

namespace {
// A line at least this long leaves the buffer as it is instead of being copied out of it.
constexpr size_t kMoveOutLine = 64 * 1024;
}  // namespace

base::Result<std::string> ByteLines::Next() {
  for (;;) {
    // Only what came since the last look is searched: a line that arrives in many reads costs
    // its length, not its length times the number of reads.
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos || (end_ && pos_ < buf_.size())) {
      size_t end = nl != std::string::npos ? nl + 1 : buf_.size();
      std::string line;
      if (end - pos_ >= kMoveOutLine) {
        // A long line is held once: the buffer becomes the line, what follows it a new buffer,
        // and the long buffer goes with the line, so nothing of its size stays behind.
        std::string rest = buf_.substr(end);
        buf_.resize(end);
        if (pos_ > 0) buf_.erase(0, pos_);
        line = std::move(buf_);
        buf_ = std::move(rest);
        pos_ = 0;
      } else {
        line = buf_.substr(pos_, end - pos_);
        pos_ = end;
      }
      scanned_ = pos_;
      return line;
    }
    if (end_) return end_;
    scanned_ = buf_.size();
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
    std::array<char, 16384> chunk;
    base::Result<size_t> n = read_(chunk);
    if (!n.ok()) {
      end_ = n.error();
      continue;
    }
    buf_.append(chunk.data(), *n);
  }
}

base::Result<std::string> TextLines::Next() {
  if (pos_ >= text_.size()) return base::kErrEOF;
  size_t nl = text_.find('\n', pos_);
  size_t end = nl == std::string::npos ? text_.size() : nl + 1;
  std::string line = text_.substr(pos_, end - pos_);
  pos_ = end;
  return line;
}

bool LinePipe::Push(std::string line) {
  base::MutexLock lock(mu_);
  while (!read_closed_ && lines_.size() >= capacity_) cv_.Wait(mu_);
  if (read_closed_ || write_closed_) return false;
  lines_.push_back(std::move(line));
  cv_.SignalAll();
  return true;
}

void LinePipe::CloseWrite(base::Error err) {
  base::MutexLock lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  end_ = err ? std::move(err) : base::Error(base::kErrEOF);
  cv_.SignalAll();
}

void LinePipe::CloseRead() {
  base::MutexLock lock(mu_);
  read_closed_ = true;
  lines_.clear();
  cv_.SignalAll();
}

base::Result<std::string> LinePipe::Next() {
  base::MutexLock lock(mu_);
  while (!read_closed_ && !write_closed_ && lines_.empty()) cv_.Wait(mu_);
  if (!lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    cv_.SignalAll();
    return line;
  }
  if (read_closed_) return base::kErrEOF;
  return end_;
}

}  // namespace platform::claude
