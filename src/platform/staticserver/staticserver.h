#pragma once
// The static preview server: serves one folder (or the folder of one file, that file being the
// page for "/") over HTTP, and appends to every HTML page a script that reloads it when the
// folder's content changes, told by the event stream "/__tarnwick/reload".

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/http/handler.h"

namespace platform::staticserver {

inline constexpr std::string_view kReloadPath = "/__tarnwick/reload";
inline constexpr int64_t kMaxScriptedPage = 4 << 20;
inline constexpr int kMaxWalkEntries = 10000;

class Server {
 public:
  // Prepares a server for a folder or a single file.
  static base::Result<std::shared_ptr<Server>> New(const std::string& path);

  void ServeHTTP(http::ResponseWriter& w, http::Request& req) const;
  // The folder's fingerprint now (at most one walk a second, however many pages ask).
  std::string Fingerprint() const;

  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The folder fingerprint of `dir` as one walk finds it; empty when the folder cannot be opened.
std::string WalkFingerprint(const std::string& dir);

// A port that was free on 127.0.0.1 a moment ago.
base::Result<int> ReservePort();

// The run mode: serves `path` on 127.0.0.1 at `port_text` until serving fails.
base::Error Run(const std::string& path, const std::string& port_text);

}  // namespace platform::staticserver
