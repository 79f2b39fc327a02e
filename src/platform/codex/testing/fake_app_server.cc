/*
 * Plays the app-server for tests behind a real child process. FakeAppServer writes a `codex`
 * script that starts a relay, and turns each connection the relay makes to its Unix socket into a
 * FakeSession. Both directions use frames of one type byte, a four-byte length and the payload. A
 * session's reader thread parses input into a message queue and sets state flags under `mu_`; test
 * threads wait on `cv_` for these and answer through SendFrame.
 */
#include "platform/codex/testing/fake_app_server.h"
#include "base/testing/build_paths.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace platform::codex::testing {

using base::json::Value;

std::string RelayPath() { return base::testing::BuildPath("src/platform/codex/tw_codex_fake_relay"); }

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// End of stream gives false too, even after part of the data has come in.
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes the id back as JSON, so 7 and "7" keep their types and the reply matches its request.
std::string IdText(const Value& request) {
  const Value* id = request.Find("id");
  if (id == nullptr) return "null";
  std::string out;
  base::json::Writer w(out);
  w.Value(*id);
  return out;
}

}  // namespace

// The thread starts inside the initializer list, so members that ReadFrames uses have to be
// declared before `reader_`.
FakeSession::FakeSession(int fd) : fd_(fd), reader_([this] { ReadFrames(); }) {}

FakeSession::~FakeSession() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above ends a blocked read, so the join returns. The descriptor is closed only
  // afterwards, or its number could be reused while the reader still reads from it.
  reader_.join();
  ::close(fd_);
}

void FakeSession::ReadFrames() {
  for (;;) {
    unsigned char head[5];
    if (!ReadAll(fd_, reinterpret_cast<char*>(head), 5)) break;
    // Big-endian length: the bytes 0, 0, 1, 2 give 258.
    size_t n = (size_t(head[1]) << 24) | (size_t(head[2]) << 16) | (size_t(head[3]) << 8) | size_t(head[4]);
    std::string payload(n, '\0');
    if (n > 0 && !ReadAll(fd_, payload.data(), n)) break;
    std::lock_guard<std::mutex> l(mu_);
    if (head[0] == 'e') {
      stdin_closed_ = true;
    } else if (head[0] == 'h') {
      holding_ = true;
    } else if (head[0] == 'I') {
      // Frames do not follow line ends. After "{}\n{" the queue gains {} and the lone "{" stays in
      // `partial_` until the rest of its line arrives.
      partial_ += payload;
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        base::Result<Value> v = base::json::Parse(line);
        if (!v.ok()) {
          ADD_FAILURE() << "fake app-server got a line that is not JSON: " << line;
          continue;
        }
        queue_.push_back(std::move(*v));
      }
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> l(mu_);
  // Set however the loop ends, so waits that test `gone_` return at once instead of running into
  // their time-out.
  gone_ = true;
  cv_.notify_all();
}

std::optional<Value> FakeSession::Next(base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  Value v = std::move(queue_.front());
  queue_.pop_front();
  return v;
}

// The caller must hold `mu_`. Removes the first message with this method and leaves the others in
// order, so a test can take messages in another order than they came.
std::optional<Value> FakeSession::TakeLocked(std::string_view method) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const Value* m = it->Find("method");
    if (m != nullptr && m->is_string() && m->as_string() == method) {
      Value v = std::move(*it);
      queue_.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

Value FakeSession::Expect(std::string_view method, base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<Value> found;
  // The condition itself takes the message out of the queue and turns true in the same step, so no
  // other taker can get in between.
  cv_.wait_for(l, timeout, [&] { return (found = TakeLocked(method)).has_value(); });
  if (!found) {
    ADD_FAILURE() << "fake app-server: no " << method << " message arrived";
    // The failure is recorded but the test runs on, with an empty object in place of the message.
    return Value::EmptyObject();
  }
  return *found;
}

// Does not fail the test when nothing comes, but a message that is found is used up, as with
// Expect.
bool FakeSession::Receives(std::string_view method, base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<Value> found;
  cv_.wait_for(l, timeout, [&] { return (found = TakeLocked(method)).has_value(); });
  return found.has_value();
}

std::vector<Value> FakeSession::Queued() {
  std::lock_guard<std::mutex> l(mu_);
  return std::vector<Value>(queue_.begin(), queue_.end());
}

void FakeSession::SendFrame(char type, std::string_view payload) {
  // Held over header and payload together, so frames sent from two threads cannot mix.
  std::lock_guard<std::mutex> l(write_mu_);
  size_t n = payload.size();
  unsigned char head[5] = {static_cast<unsigned char>(type), static_cast<unsigned char>(n >> 24),
                           static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                           static_cast<unsigned char>(n)};
  WriteAll(fd_, reinterpret_cast<char*>(head), 5);
  WriteAll(fd_, payload.data(), n);
}

void FakeSession::Send(std::string_view text) { SendFrame('O', std::string(text) + "\n"); }
void FakeSession::SendRaw(std::string_view bytes) { SendFrame('O', bytes); }

void FakeSession::Reply(const Value& request, std::string_view result_json) {
  Send(R"({"id":)" + IdText(request) + R"(,"result":)" + std::string(result_json) + "}");
}

void FakeSession::ReplyError(const Value& request, int code, std::string_view message) {
  Send(R"({"id":)" + IdText(request) + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
       base::json::QuoteString(message) + "}}");
}

void FakeSession::Notify(std::string_view method, std::string_view params_json) {
  Send(R"({"method":)" + base::json::QuoteString(method) + R"(,"params":)" + std::string(params_json) + "}");
}

void FakeSession::Stderr(std::string_view text) { SendFrame('E', text); }
void FakeSession::CloseStdout() { SendFrame('C', ""); }
void FakeSession::PauseInput() { SendFrame('P', ""); }
// Waits for the relay to confirm, because an end of stdin right after this call could otherwise
// arrive before the hold is in place.
void FakeSession::HoldOnStdinEnd() {
  SendFrame('H', "");
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, 10s, [&] { return holding_ || gone_; })) ADD_FAILURE() << "fake app-server: no hold";
}
void FakeSession::Exit(int code) { SendFrame('X', std::to_string(code)); }

void FakeSession::Handshake(std::string_view user_agent) {
  Value init = Expect("initialize");
  Reply(init, R"({"userAgent":)" + base::json::QuoteString(user_agent) + "}");
  Expect("initialized");
}

bool FakeSession::WaitStdinClosed(base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // A child that is gone counts as closed, since it can no longer report the end of its stdin.
  return cv_.wait_for(l, timeout, [&] { return stdin_closed_ || gone_; });
}

bool FakeSession::WaitGone(base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return gone_; });
}

FakeAppServer::FakeAppServer() {
  socket_path_ = dir_.Join("s");
  binary_ = dir_.Join("codex");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts out zeroed and the copy leaves the last byte alone, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "fake app-server: cannot listen on " << socket_path_ << ": " << std::strerror(errno);
  }
  // `exec` replaces the shell with the relay, so signals and the exit status belong to the process
  // that was started.
  base::testing::WriteFileOrDie(binary_, "#!/bin/sh\nexec '" + RelayPath() + "' '" + socket_path_ + "' \"$@\"\n");
  ::chmod(binary_.c_str(), 0755);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeAppServer::~FakeAppServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor joined, no session can be added any more. A session that a test still holds
  // lives on until that reference goes.
  std::lock_guard<std::mutex> l(mu_);
  sessions_.clear();
}

void FakeAppServer::Accept() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The limit of 100 ms lets the loop look at `stopping_` regularly, even when no child
    // connects.
    int r = ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    auto session = std::make_shared<FakeSession>(fd);
    std::lock_guard<std::mutex> l(mu_);
    sessions_.push_back(std::move(session));
    cv_.notify_all();
  }
}

std::shared_ptr<FakeSession> FakeAppServer::WaitSession(base::Duration timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return sessions_.size() > handed_out_; })) {
    ADD_FAILURE() << "fake app-server: no child connected";
    return nullptr;
  }
  // Sessions are handed out once each, in the order they connected.
  return sessions_[handed_out_++];
}

// Counts connections since the start, including children that have exited and sessions not yet
// handed out.
int FakeAppServer::Started() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

}  // namespace platform::codex::testing
