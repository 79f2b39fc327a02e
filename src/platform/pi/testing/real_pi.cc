/*
 * Lets tests run the real Pi against a local chat server with fixed replies. The server is started
 * first, because its port goes into the models file that UseScriptedModel writes; the wrapper
 * script then starts Pi with a controlled environment. Each request is recorded under a mutex and
 * answered from its own content alone, so the handler keeps no conversation state. Tests read the
 * record through requests() while the server may still be running.
 */
#include "platform/pi/testing/real_pi.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "platform/http/server.h"
#include "platform/pi/pi_test_support.h"

namespace platform::pi::testing {
namespace {

using base::json::Value;

// One server-sent chunk of a chat completion stream; the last one carries the finish reason
// and the usage.
std::string Chunk(const std::string& delta_json, const std::string& finish) {
  // `delta_json` is inserted as it is and must be valid JSON. An empty `finish` leaves out both
  // finish_reason and usage; otherwise usage is the fixed 12 + 3 = 15 tokens. The blank line at
  // the end closes the server-sent event.
  std::string choice =
      R"({"index":0,"delta":)" + delta_json + (finish.empty() ? "" : R"(,"finish_reason":")" + finish + "\"") + "}";
  std::string usage = finish.empty() ? "" : R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15})";
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"fake-model","choices":[)" + choice +
         "]" + usage + "}\n\n";
}

// Null for a missing member and for one that is not a string. The pointer refers into `v` and is
// valid only as long as `v` is.
const std::string* StringMember(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// A message's content as text: a string as it is, the text parts of an array joined.
std::string ContentText(const Value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->as_string();
  std::string out;
  if (content->is_array()) {
    // Parts without a text member are skipped and nothing is put between the others: "a", an image
    // and "b" give "ab".
    for (const Value& part : content->as_array()) {
      if (const std::string* text = StringMember(part, "text")) out += *text;
    }
  }
  return out;
}

}  // namespace

std::string RealPiScript() {
  std::string link = SourceDir() + "/tools/npm/node_modules/.bin/pi";
  // realpath requires a caller's buffer to hold PATH_MAX bytes.
  char buf[PATH_MAX];
  if (::realpath(link.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string WriteRealPiWrapper(const std::string& dir, const std::string& home) {
  std::string node = Node22Binary();
  std::string path = dir + "/pi";
  // The paths stand in single quotes, so spaces and dollar signs stay literal, but they must not
  // contain a single quote. Only $PATH and $@ are expanded when the script runs. Through exec,
  // node takes over the shell's process, so signals and pipes reach it directly.
  base::testing::WriteFileOrDie(path, "#!/bin/sh\nPATH='" + std::filesystem::path(node).parent_path().string() +
                                          "':\"$PATH\" HOME='" + home +
                                          "' PI_OFFLINE=1 PI_SKIP_VERSION_CHECK=1 PI_TELEMETRY=0 exec '" + node +
                                          "' '" + RealPiScript() + "' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

void UseScriptedModel(const std::string& pi_home, int port) {
  base::testing::WriteFileOrDie(
      pi_home + "/models.json",
      R"({"providers":{"openrouter":{"baseUrl":"http://127.0.0.1:)" + std::to_string(port) +
          R"(/v1","api":"openai-completions","apiKey":"fake-key","models":[{"id":"fake-model","name":"Fake Model","contextWindow":32000,"maxTokens":1024,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0}}]}}})");
  // With retries on, a failed request could be sent again and appear more than once in requests().
  base::testing::WriteFileOrDie(pi_home + "/settings.json", R"({"retry":{"enabled":false}})");
}

ScriptedChatModel::ScriptedChatModel(std::string tool_suffix, std::string arguments)
    : tool_suffix_(std::move(tool_suffix)), arguments_(std::move(arguments)) {}

base::Result<std::unique_ptr<ScriptedChatModel>> ScriptedChatModel::Start(std::string tool_suffix,
                                                                          std::string arguments) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<ScriptedChatModel> model(new ScriptedChatModel(std::move(tool_suffix), std::move(arguments)));
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is returned, because
  // the object on the heap does not move.
  ScriptedChatModel* self = model.get();
  model->server_ =
      std::make_unique<http::Server>([self](http::ResponseWriter& w, http::Request& r) { self->Handle(w, r); });
  http::Listener l = TRY(http::ListenTCP("127.0.0.1:0"));
  // Read before the listener is moved into Serve.
  model->port_ = l.port();
  TRY(model->server_->Serve(std::move(l)));
  return model;
}

ScriptedChatModel::~ScriptedChatModel() { server_->Close(); }

// Returns a copy made under the lock, so a test can look through it while further requests arrive.
std::vector<ScriptedChatModel::Seen> ScriptedChatModel::requests() const {
  base::MutexLock l(mu_);
  return requests_;
}

void ScriptedChatModel::Handle(http::ResponseWriter& w, http::Request& r) {
  base::Result<Value> parsed = base::json::Parse(r.body);
  // A body that does not parse is replaced by an empty value here, but is still recorded as it
  // came.
  Value req = parsed.ok() ? std::move(parsed).release_value() : Value();
  std::string tool;
  if (const Value* tools = req.Find("tools"); tools != nullptr && tools->is_array()) {
    for (const Value& t : tools->as_array()) {
      const Value* fn = t.Find("function");
      const std::string* name = fn != nullptr ? StringMember(*fn, "name") : nullptr;
      // The call must use the full name Pi offered, so that is kept, not the suffix. If several
      // names match, the last one wins.
      if (name != nullptr && name->ends_with(tool_suffix_)) tool = *name;
    }
  }
  Seen seen{r.body, r.headers.GetOr("x-session-id"), ""};
  bool answered = false;
  if (const Value* msgs = req.Find("messages"); msgs != nullptr && msgs->is_array()) {
    for (const Value& m : msgs->as_array()) {
      const std::string* role = StringMember(m, "role");
      if (role != nullptr && *role == "tool") {
        // Any tool message in the history counts, so once a conversation holds a tool result no
        // further call is made. The last result overwrites earlier ones.
        answered = true;
        seen.tool_result = ContentText(m.Find("content"));
      }
    }
  }
  {
    // Recorded before the reply is written, so a test that has seen the reply finds its request.
    // The lock is released before the network writes.
    base::MutexLock l(mu_);
    requests_.push_back(seen);
  }
  w.headers().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // The chat protocol carries tool arguments as a string of JSON, so they are quoted once more: {}
  // is sent as "{}". The finish reason follows in a chunk of its own.
  if (!tool.empty() && !answered) {
    (void)w.Write(
        Chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":)" +
                  base::json::QuoteString(tool) + R"(,"arguments":)" + base::json::QuoteString(arguments_) + "}}]}",
              ""));
    (void)w.Write(Chunk("{}", "tool_calls"));
  } else {
    // Inserted below without escaping, which works because neither text has a quote or backslash.
    std::string text = answered ? "Done" : "Hello from the scripted model";
    (void)w.Write(Chunk(R"({"role":"assistant","content":")" + text + "\"}", ""));
    (void)w.Flush();
    (void)w.Write(Chunk("{}", "stop"));
  }
  (void)w.Write("data: [DONE]\n\n");
}

}  // namespace platform::pi::testing
