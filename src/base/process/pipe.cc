/*
 * Reads and writes pipes through non-blocking descriptors, waiting in PollReady for either the
 * pipe or an eventfd that Interrupt signals. Nothing drains that eventfd, so an interrupt is
 * permanent: every later wait ends at once with kErrClosed. On the reading side, ReadLine gathers
 * bytes in buf_ through Fill, with pos_ marking what is consumed; Read and ReadAll hand out those
 * bytes before touching the pipe, so the calls can be mixed without losing data.
 */
#include "base/process/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace base::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the descriptor held before, so `fd` must not be that same one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

UniqueFd NewWakeFd() { return UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Wake(const UniqueFd& wake) {
  uint64_t one = 1;
  if (wake) (void)!::write(wake.get(), &one, sizeof one);
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the wake descriptor fires. False when woken.
Result<bool> PollReady(int fd, short events, const UniqueFd& wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, wake ? 2 : 1, -1);
    // Without an eventfd only the pipe is polled, and the wait cannot be interrupted.
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    // Checked first, so an interrupt wins even when the pipe is ready too. A hang-up or error on
    // the pipe counts as ready below: the read or write that follows reports it.
    if (wake && (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents & POLLNVAL) return Error(kErrClosed);
    return true;
  }
}

}  // namespace

PipeReader::PipeReader(UniqueFd fd) : fd_(std::move(fd)), wake_(NewWakeFd()) { SetNonBlocking(fd_.get()); }

PipeReader::~PipeReader() = default;

void PipeReader::Interrupt() { Wake(wake_); }

Result<size_t> PipeReader::Read(std::span<char> buf) {
  // Buffered bytes are returned without polling, even if fewer than asked for and even after an
  // interrupt.
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A zero-length read returns 0, which the loop below would take for end of file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    bool ready = TRY(PollReady(fd_.get(), POLLIN, wake_));
    if (!ready) return Error(kErrClosed);
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(kErrEOF);
    if (errno == EAGAIN || errno == EINTR) continue;
    return Errno("read", errno);
  }
}

Result<size_t> PipeReader::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[64 * 1024];
  for (;;) {
    bool ready = TRY(PollReady(fd_.get(), POLLIN, wake_));
    if (!ready) return Error(kErrClosed);
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0) return Error(kErrEOF);
    if (errno == EAGAIN || errno == EINTR) continue;
    return Errno("read", errno);
  }
}

Result<std::string> PipeReader::ReadLine(size_t max_line) {
  bool too_long = false;
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The limit leaves out the newline: with max_line 4, "abcd\n" is returned and "abcde\n"
      // fails. The long line is consumed either way, so the next call starts on the line after it.
      if (too_long || nl - pos_ > max_line) {
        pos_ = nl + 1;
        return Error(kErrLineTooLong);
      }
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return line;
    }
    // With max_line 4, "abcdefg" is dropped here; if "hi\nok\n" comes next, "hi" is still the tail
    // of the long line, so this call fails and the next returns "ok".
    if (buf_.size() - pos_ > max_line) {
      // Keep memory bounded: drop what we have of the long line and skip to its end.
      too_long = true;
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    Result<size_t> n = Fill();
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) {
        if (too_long) {
          buf_.clear();
          pos_ = 0;
          return Error(kErrLineTooLong);
        }
        // A last line without a newline is still returned; the call after it reports the end of
        // file.
        if (pos_ < buf_.size()) {
          std::string line = buf_.substr(pos_);
          buf_.clear();
          pos_ = 0;
          return line;
        }
      }
      return n.error();
    }
  }
}

// End of file is the success case here; on any other error the bytes gathered so far are lost.
Result<std::string> PipeReader::ReadAll() {
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  char chunk[64 * 1024];
  for (;;) {
    Result<size_t> n = Read(chunk);
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) return out;
      return n.error();
    }
    out.append(chunk, *n);
  }
}

PipeWriter::PipeWriter(UniqueFd fd) : fd_(std::move(fd)), wake_(NewWakeFd()) { SetNonBlocking(fd_.get()); }

PipeWriter::~PipeWriter() = default;

void PipeWriter::Interrupt() { Wake(wake_); }

Error PipeWriter::Write(std::string_view data) {
  if (!fd_) return kErrClosed;
  // A child that closed its stdin must not take this process down with SIGPIPE: block the
  // signal on this thread for the write and swallow the one the write raised.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours to swallow, so it is left for its owner.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  Error result;
  while (!data.empty()) {
    Result<bool> ready = PollReady(fd_.get(), POLLOUT, wake_);
    if (!ready.ok()) {
      result = ready.error();
      break;
    }
    if (!*ready) {
      result = kErrClosed;
      break;
    }
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    int e = errno;
    if (e == EPIPE && !was_pending) {
      timespec zero{};
      // The zero timeout takes the signal without waiting. This has to happen before the old mask
      // returns, or the signal would be delivered then.
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    result = Errno("write", "|1", e);
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

Error PipeWriter::Close() {
  if (!fd_) return kErrClosed;
  // Released before closing, so the destructor cannot close the number again after another thread
  // has reused it. Linux frees the descriptor even on EINTR, which therefore counts as closed.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) return Errno("close", "|1", errno);
  return {};
}

}  // namespace base::process
