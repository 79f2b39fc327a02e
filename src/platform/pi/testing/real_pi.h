#pragma once
// Running the pinned real pi (tools/npm) offline: a wrapper that starts it under Node 22 with
// a private HOME and Pi's offline switches, and a scripted OpenAI-compatible chat endpoint on
// 127.0.0.1 that Pi's "openrouter" provider is pointed at.
//
//   auto model = MUST(ScriptedChatModel::Start());       // inside a loopback-only namespace
//   UseScriptedModel(home.pi_home(), model->port());
//   adapter->bin = WriteRealPiWrapper(bin_dir, user_home);

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace platform::http {
class ResponseWriter;
class Server;
struct Request;
}  // namespace platform::http

namespace platform::pi::testing {

// The pinned pi's script (tools/npm/node_modules/.bin/pi resolved), or "" when it is missing.
std::string RealPiScript();

// Writes an executable "pi" into `dir` that runs the pinned pi with Node 22 first on PATH,
// HOME=`home` and Pi's offline, version-check and telemetry switches; returns its path.
std::string WriteRealPiWrapper(const std::string& dir, const std::string& home);

// Points the Pi home's "openrouter" provider at the scripted model on `port` (one model,
// "fake-model", context window 32000) and turns Pi's retries off.
void UseScriptedModel(const std::string& pi_home, int port);

// An OpenAI-compatible chat completions endpoint. When a request offers a tool whose name ends
// with `tool_suffix` and carries no tool result yet, it streams one call of that tool with
// `arguments`; after a tool result it replies "Done"; otherwise "Hello from the scripted model".
class ScriptedChatModel {
 public:
  // Listens on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<ScriptedChatModel>> Start(std::string tool_suffix = "__list_agents",
                                                                std::string arguments = "{}");
  ~ScriptedChatModel();
  ScriptedChatModel(const ScriptedChatModel&) = delete;
  ScriptedChatModel& operator=(const ScriptedChatModel&) = delete;

  int port() const { return port_; }

  struct Seen {
    std::string body;
    std::string session_header;  // x-session-id
    std::string tool_result;     // the text of the last tool message, "" when there is none
  };
  std::vector<Seen> requests() const;

 private:
  ScriptedChatModel(std::string tool_suffix, std::string arguments);
  void Handle(http::ResponseWriter& w, http::Request& r);

  const std::string tool_suffix_;
  const std::string arguments_;
  int port_ = 0;
  mutable base::Mutex mu_;
  std::vector<Seen> requests_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;  // last: stopped before the state its handler uses
};

}  // namespace platform::pi::testing
