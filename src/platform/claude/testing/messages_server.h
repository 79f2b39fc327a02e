#pragma once
// A scripted stand-in for the Anthropic Messages API, on 127.0.0.1, so a real `claude` can run
// whole turns offline in tests. Each model request (POST /v1/messages) takes the next scripted
// Reply: streamed as server-sent events when the request asks for a stream, as one JSON message
// otherwise. A Reply can stream text, thinking and tool uses, stop half-way and hold the stream
// open (for cancel tests), or fail with an HTTP error that the CLI does not retry.
//
//   auto server = MUST(MessagesServer::Start());
//   server->Push(Reply().ToolUse("toolu_1", "Bash", R"({"command":"ls"})"));
//   server->Push(Reply().Text({"Done ", "listing."}));
//   ... run claude with ANTHROPIC_BASE_URL = server->BaseURL() (see real_claude.h) ...
//   server->Requests()[1].ToolResults()[0].content;   // what the tool printed
//
// Thread-safe. Requests without a scripted reply are answered 500 "no scripted reply" and still
// recorded, so a test can see what it forgot to script.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace platform::claude::testing {

struct TokenUsage {
  int64_t input_tokens = 10;
  int64_t output_tokens = 5;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

// One answer of the model.
class Reply {
 public:
  // A text block streamed as these deltas, in order.
  Reply& Text(std::vector<std::string> deltas);
  Reply& Text(std::initializer_list<std::string> deltas) { return Text(std::vector<std::string>(deltas)); }
  Reply& Text(std::string text) { return Text(std::vector<std::string>{std::move(text)}); }
  Reply& Text(const char* text) { return Text(std::string(text)); }
  // A thinking block streamed as these deltas.
  Reply& Thinking(std::vector<std::string> deltas);
  Reply& Thinking(std::initializer_list<std::string> deltas) { return Thinking(std::vector<std::string>(deltas)); }
  // A tool use; `input_json` is the tool input object as JSON text. The stop reason becomes
  // "tool_use", so the CLI runs the tool and asks again with its result.
  Reply& ToolUse(std::string id, std::string name, std::string input_json);
  // The usage reported at message start (input and cache counts) and at message delta (output).
  Reply& Usage(TokenUsage usage);
  Reply& Model(std::string model);  // default: the model the request named
  // Stop after the first `events` server-sent events and hold the stream open until the client
  // goes away or the server closes.
  Reply& HangAfter(int events);
  // After the first `events` server-sent events, call `wait` (which may block, e.g. until the
  // test lets the stream go on), then send the rest.
  Reply& PauseAfter(int events, std::function<void()> wait);
  // Answer with this HTTP status and an Anthropic error body {"type":"error","error":{type,
  // message}}, marked "x-should-retry: false".
  static Reply HttpError(int status, std::string type, std::string message);
  // Leaves out "x-should-retry: false", so the CLI retries this error as a real server's.
  Reply& Retryable() {
    retryable_ = true;
    return *this;
  }

  struct Block {
    std::string kind;  // "text", "thinking", "tool_use"
    std::vector<std::string> deltas;
    std::string id, name, input_json;
  };
  const std::vector<Block>& blocks() const { return blocks_; }
  const TokenUsage& usage() const { return usage_; }
  const std::string& model() const { return model_; }
  int hang_after() const { return hang_after_; }
  int pause_after() const { return pause_after_; }
  const std::function<void()>& pause() const { return pause_; }
  int http_status() const { return http_status_; }
  const std::string& error_type() const { return error_type_; }
  const std::string& error_message() const { return error_message_; }
  bool retryable() const { return retryable_; }
  std::string StopReason() const;

 private:
  std::vector<Block> blocks_;
  TokenUsage usage_;
  std::string model_;
  int hang_after_ = -1;
  int pause_after_ = -1;
  std::function<void()> pause_;
  int http_status_ = 0;
  std::string error_type_, error_message_;
  bool retryable_ = false;
};

struct ToolResult {
  std::string tool_use_id;
  std::string content;  // the text of the result (text items joined with "\n")
  bool is_error = false;
};

// One request the server received.
struct ReceivedRequest {
  std::string method;
  std::string path;       // without the query
  std::string raw_query;  // "beta=true"
  std::string api_key;    // the x-api-key header
  std::string body;
  base::json::Value json;  // the parsed body; null when it was not JSON
  bool stream = false;
  std::string model;

  // The text blocks of the last user message, joined with "\n" (string content as it is),
  // leaving out the CLI's own <system-reminder> blocks.
  std::string LastUserText() const;
  // The tool results carried by the last user message.
  std::vector<ToolResult> ToolResults() const;
  // The system prompt's text blocks joined with "\n".
  std::string SystemText() const;
};

class MessagesServer {
 public:
  // Listens on 127.0.0.1 at a free port.
  static base::Result<std::unique_ptr<MessagesServer>> Start();
  ~MessagesServer();  // Close()
  MessagesServer(const MessagesServer&) = delete;
  MessagesServer& operator=(const MessagesServer&) = delete;

  // "http://127.0.0.1:PORT", the value for ANTHROPIC_BASE_URL.
  std::string BaseURL() const;
  int port() const;

  // Queues the reply to the next model request.
  void Push(Reply reply);
  // Answers model requests when the queue is empty.
  void SetResponder(std::function<Reply(const ReceivedRequest&)> responder);

  // The model requests received so far, in order (other requests are not listed).
  std::vector<ReceivedRequest> Requests() const;
  // Every request received, model requests included.
  std::vector<ReceivedRequest> AllRequests() const;
  // True once `n` model requests have arrived within `timeout` (real time).
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  // True once a reply with HangAfter is holding its stream open, within `timeout`.
  bool WaitForHang(base::Duration timeout) const;

  // Ends held streams, closes every connection and stops listening. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit MessagesServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::claude::testing
