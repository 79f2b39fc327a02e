#include "platform/codex/testing/real_codex.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::codex::testing {

std::string RealCodexPath() {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  std::string base = root != nullptr ? root : ".";
  std::string path =
      base + "/tools/npm/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) return "";
  return path;
}

std::optional<std::string> InLoopbackNamespace(const std::function<void()>& fn) {
  std::optional<std::string> failure;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
      failure = std::string("bring loopback up: ") + std::strerror(errno);
      if (s >= 0) close(s);
      return;
    }
    close(s);
    fn();
  });
  t.join();
  return failure;
}

ScriptedModelServer::ScriptedModelServer(std::string reply_text) : reply_(std::move(reply_text)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      listen(listen_fd_, 8) == 0 && getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

ScriptedModelServer::~ScriptedModelServer() {
  stopping_ = true;
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> ScriptedModelServer::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void ScriptedModelServer::Serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void ScriptedModelServer::Answer(int fd) {
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (header_end != std::string::npos && in.size() >= header_end + 4 + want) break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, header_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) want = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    }
  }
  std::string request_line = in.substr(0, in.find("\r\n"));
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(request_line + "\n\n" + in.substr(header_end + 4));
  }
  auto event = [](const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  };
  std::string quoted = "\"" + reply_ + "\"";  // the tests' replies need no escapes
  std::string body =
      event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})") +
      event(
          "response.output_item.added",
          R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"in_progress","content":[]}})") +
      event("response.output_text.delta",
            R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":)" +
                quoted + "}") +
      event(
          "response.output_item.done",
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":)" +
              quoted + "}]}}") +
      event(
          "response.completed",
          R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":13}}})");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::string out = head + body;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = send(fd, p, left, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

std::string OfflineConfig(int port) {
  return "model = \"fake-model\"\n"
         "model_provider = \"fake\"\n"
         "approval_policy = \"never\"\n"
         "sandbox_mode = \"danger-full-access\"\n"
         "check_for_update_on_startup = false\n"
         "web_search = \"disabled\"\n"
         "[model_providers.fake]\n"
         "name = \"Scripted model\"\n"
         "base_url = \"http://127.0.0.1:" +
         std::to_string(port) +
         "/v1\"\n"
         "env_key = \"FAKE_API_KEY\"\n"
         "wire_api = \"responses\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n"
         "stream_idle_timeout_ms = 10000\n"
         "[features]\n"
         "plugins = false\n"
         "[analytics]\n"
         "enabled = false\n"
         "[feedback]\n"
         "enabled = false\n"
         "[otel]\n"
         "exporter = \"none\"\n"
         "[history]\n"
         "persistence = \"none\"\n";
}

}  // namespace platform::codex::testing
