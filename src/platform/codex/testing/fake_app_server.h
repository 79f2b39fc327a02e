#pragma once
// A scriptable fake `codex app-server` for tests. The executable it hands out (a small
// wrapper script around the relay program) is a real child on real pipes; the relay connects
// back to this object over a Unix socket, so a test reads what the app-server side wrote and
// answers it, message by message, from the test's own thread.
//
//   FakeAppServer fake;
//   std::shared_ptr<FakeSession> s = fake.WaitSession();   // one per started child
//   s->Handshake();
//   base::json::Value start = s->Expect("thread/start");
//   s->Reply(start, R"({"thread":{"id":"th-1"}})");

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"

namespace platform::codex::testing {

using namespace std::chrono_literals;

// One started child.
class FakeSession {
 public:
  explicit FakeSession(int fd);
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // The next message the app-server side wrote, in order; nullopt after `timeout`.
  std::optional<base::json::Value> Next(base::Duration timeout = 10s);
  // The first message (already received or still to come) with `method`; messages of other
  // methods stay queued. Fails the test after `timeout`.
  base::json::Value Expect(std::string_view method, base::Duration timeout = 10s);
  // Whether a message with `method` arrives within `timeout` (it is consumed).
  bool Receives(std::string_view method, base::Duration timeout);
  // Every message received so far that is still queued.
  std::vector<base::json::Value> Queued();

  // Writes `text` and a line feed to the child's standard output.
  void Send(std::string_view text);
  // Writes bytes exactly as given.
  void SendRaw(std::string_view bytes);
  void Reply(const base::json::Value& request, std::string_view result_json);
  void ReplyError(const base::json::Value& request, int code, std::string_view message);
  void Notify(std::string_view method, std::string_view params_json);
  void Stderr(std::string_view text);
  void CloseStdout();
  void PauseInput();
  // Keeps the child running when its input closes; returns once the child has taken it.
  void HoldOnStdinEnd();
  void Exit(int code);

  // Answers "initialize" with `user_agent` and takes "initialized".
  void Handshake(std::string_view user_agent = "tarnwick/0.177.3 (Debian 12; x86_64) xterm");

  bool WaitStdinClosed(base::Duration timeout = 10s);
  bool WaitGone(base::Duration timeout = 10s);

 private:
  void SendFrame(char type, std::string_view payload);
  void ReadFrames();
  std::optional<base::json::Value> TakeLocked(std::string_view method);

  int fd_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::json::Value> queue_;
  std::string partial_;
  bool stdin_closed_ = false;
  bool holding_ = false;
  bool gone_ = false;
  std::thread reader_;
};

class FakeAppServer {
 public:
  FakeAppServer();
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  // The executable to start as "<binary> app-server".
  const std::string& binary() const { return binary_; }
  // The session of the next child that connects (in start order).
  std::shared_ptr<FakeSession> WaitSession(base::Duration timeout = 10s);
  // How many children connected so far.
  int Started();

 private:
  void Accept();

  base::testing::TempDir dir_;
  std::string socket_path_;
  std::string binary_;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  size_t handed_out_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

// The relay program's path (built with the tests).
std::string RelayPath();

}  // namespace platform::codex::testing
