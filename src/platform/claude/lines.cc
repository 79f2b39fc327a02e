#include "platform/claude/lines.h"

#include <array>

namespace platform::claude {

base::Result<std::string> ByteLines::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (end_) {
      if (pos_ < buf_.size()) {
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
      return end_;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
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
