/*
 * Plays the Messages API on a loopback port, so that a test can run a real client against scripted
 * answers. A test builds replies by chaining calls on Reply and queues them or sets a responder;
 * Handle records each request, picks its reply and writes it as an event stream, a JSON document
 * or an HTTP error. One mutex guards the queue, the records and the counters, and a condition
 * variable wakes the Wait methods when they change. A request does not wait for a reply to be
 * queued, so the script has to be in place before the client asks. Close also releases the streams
 * that were told to hang.
 */
#include "platform/claude/testing/messages_server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "platform/http/server.h"

namespace platform::claude::testing {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Builds a JSON object with its members in the order they are written here. The values are copied,
// as the elements of an initializer_list are const. A name given twice is not noticed.
json::Value Obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(json::Member{std::string(k), v});
  return json::Value(std::move(o));
}

std::string Encode(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Value(v);
  return out;
}

// Text that does not parse becomes an empty object here, in the unstreamed answer. The streamed
// answer sends the text as it is, so a test of malformed tool input needs a streaming request.
json::Value InputObject(const std::string& input_json) {
  base::Result<json::Value> v = json::Parse(input_json);
  return v.ok() ? *v : json::Value::EmptyObject();
}

// No separator goes in between, because the parts are pieces of one text: "Hel" and "lo" give
// "Hello".
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// The output count is a parameter of its own because a stream reports it twice: 1 in
// message_start, and the reply's real count in message_delta.
json::Value UsageValue(const TokenUsage& u, int64_t output) {
  return Obj({{"input_tokens", u.input_tokens},
              {"output_tokens", output},
              {"cache_read_input_tokens", u.cache_read_input_tokens},
              {"cache_creation_input_tokens", u.cache_creation_input_tokens}});
}

// Content may be a plain string or an array of blocks. From an array the text blocks are joined
// with line feeds, and blocks of another type or without a string text are passed over. Content of
// another shape gives an empty string.
std::string TextOf(const json::Value& content) {
  if (content.is_string()) return content.as_string();
  std::string out;
  if (!content.is_array()) return out;
  for (const json::Value& b : content.as_array()) {
    const json::Value* type = b.Find("type");
    const json::Value* text = b.Find("text");
    if (type == nullptr || !type->is_string() || type->as_string() != "text" || text == nullptr || !text->is_string()) {
      continue;
    }
    if (!out.empty()) out += "\n";
    out += text->as_string();
  }
  return out;
}

// Searches from the end, since a request carries the whole conversation and the newest turn comes
// last. The pointer leads into `body`, so it is good only while that value lives unchanged. Null
// means that no user message was found.
const json::Value* LastUserMessage(const json::Value& body) {
  const json::Value* messages = body.Find("messages");
  if (messages == nullptr || !messages->is_array()) return nullptr;
  for (auto it = messages->as_array().rbegin(); it != messages->as_array().rend(); ++it) {
    const json::Value* role = it->Find("role");
    if (role != nullptr && role->is_string() && role->as_string() == "user") return &*it;
  }
  return nullptr;
}

}  // namespace

// Each string becomes one content_block_delta when the reply is streamed, so the caller decides
// where the text is split. Blocks are sent in the order of the calls on the reply.
Reply& Reply::Text(std::vector<std::string> deltas) {
  blocks_.push_back(Block{"text", std::move(deltas), "", "", ""});
  return *this;
}

Reply& Reply::Thinking(std::vector<std::string> deltas) {
  blocks_.push_back(Block{"thinking", std::move(deltas), "", "", ""});
  return *this;
}

// The input is kept as text and is not checked here. A stream sends it in one piece; an unstreamed
// answer parses it first.
Reply& Reply::ToolUse(std::string id, std::string name, std::string input_json) {
  blocks_.push_back(Block{"tool_use", {}, std::move(id), std::move(name), std::move(input_json)});
  return *this;
}

Reply& Reply::Usage(TokenUsage usage) {
  usage_ = usage;
  return *this;
}

Reply& Reply::Model(std::string model) {
  model_ = std::move(model);
  return *this;
}

// Counts events, not blocks, with message_start as the first. HangAfter(0) sends just the headers
// before it hangs, and a count beyond the last event sends the whole reply and then keeps the
// connection open. A negative number means no hang.
Reply& Reply::HangAfter(int events) {
  hang_after_ = events;
  return *this;
}

// The function runs after `events` events have gone out and before the next one, so 0 holds back
// even message_start. If the reply has no further event after that many, it does not run. It is
// called on the thread that serves the request, without the server's lock, so it may block or call
// the server.
Reply& Reply::PauseAfter(int events, std::function<void()> wait) {
  pause_after_ = events;
  pause_ = std::move(wait);
  return *this;
}

// A status other than 0 is what makes Handle treat the reply as an error; blocks added to it are
// then not sent.
Reply Reply::HttpError(int status, std::string type, std::string message) {
  Reply r;
  r.http_status_ = status;
  r.error_type_ = std::move(type);
  r.error_message_ = std::move(message);
  return r;
}

// One tool_use block anywhere in the reply is enough, even with text after it, because the client
// has to run the tool before the turn can go on.
std::string Reply::StopReason() const {
  for (const Block& b : blocks_) {
    if (b.kind == "tool_use") return "tool_use";
  }
  return "end_turn";
}

// Reads like TextOf but leaves out blocks that begin with <system-reminder>, which the CLI adds
// beside the user's own words. Content that is a plain string is returned whole, without that
// test.
std::string ReceivedRequest::LastUserText() const {
  const json::Value* msg = LastUserMessage(json);
  if (msg == nullptr) return "";
  const json::Value* content = msg->Find("content");
  if (content == nullptr) return "";
  if (content->is_string()) return content->as_string();
  std::string out;
  if (!content->is_array()) return out;
  for (const json::Value& b : content->as_array()) {
    const json::Value* type = b.Find("type");
    const json::Value* text = b.Find("text");
    if (type == nullptr || !type->is_string() || type->as_string() != "text" || text == nullptr || !text->is_string() ||
        text->as_string().starts_with("<system-reminder>")) {
      continue;
    }
    if (!out.empty()) out += "\n";
    out += text->as_string();
  }
  return out;
}

// Reads the last user message only, so results that were sent back in earlier rounds do not show
// up again. A block without an id, content or error flag still gives an entry, with that field
// left at its default.
std::vector<ToolResult> ReceivedRequest::ToolResults() const {
  std::vector<ToolResult> out;
  const json::Value* msg = LastUserMessage(json);
  if (msg == nullptr) return out;
  const json::Value* content = msg->Find("content");
  if (content == nullptr || !content->is_array()) return out;
  for (const json::Value& b : content->as_array()) {
    const json::Value* type = b.Find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "tool_result") continue;
    ToolResult r;
    if (const json::Value* id = b.Find("tool_use_id"); id != nullptr && id->is_string())
      r.tool_use_id = id->as_string();
    if (const json::Value* c = b.Find("content")) r.content = TextOf(*c);
    if (const json::Value* e = b.Find("is_error"); e != nullptr && e->is_bool()) r.is_error = e->as_bool();
    out.push_back(std::move(r));
  }
  return out;
}

std::string ReceivedRequest::SystemText() const {
  const json::Value* system = json.Find("system");
  return system != nullptr ? TextOf(*system) : "";
}

// State shared by the test's thread and the threads that serve requests. `mu` guards the queue,
// the responder, both request lists and the two counters. Port and server are set in Start before
// the test gets the object.
struct MessagesServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> queue;
  std::function<Reply(const ReceivedRequest&)> responder;
  std::vector<ReceivedRequest> all;
  // The part of `all` that asked for a model answer, meaning a POST to /v1/messages.
  std::vector<ReceivedRequest> model_requests;
  // The number of streams that hang right now, not of those that ever did.
  int hanging = 0;
  int message_count = 0;
  base::Notification closing;
  // Declared after the state its handler uses. Members are destroyed in reverse order, so the
  // server goes first, while the lock, the queue and the lists still exist.
  std::unique_ptr<platform::http::Server> server;
  int port = 0;

  void Handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  void WriteJSON(platform::http::ResponseWriter& w, int status, const json::Value& body, bool retryable = false);
  void Stream(platform::http::ResponseWriter& w, platform::http::Request& r, const Reply& reply,
              const std::string& model, int number);
};

void MessagesServer::Impl::WriteJSON(platform::http::ResponseWriter& w, int status, const json::Value& body,
                                     bool retryable) {
  w.headers().Set("Content-Type", "application/json");
  // Tells a client that honours this header not to repeat the request. Otherwise one scripted
  // error could draw several requests and use up the replies queued for later ones.
  if (status >= 400 && !retryable) w.headers().Set("x-should-retry", "false");
  std::string text = Encode(body);
  // Set before WriteHeader, after which headers can no longer be added. The length is that of the
  // encoded text in bytes.
  w.headers().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  (void)w.Write(text);
}

// Builds the full list of events first and sends it afterwards, so that a pause or hang can be
// placed by counting. A reply with one text block of two deltas has seven events: message_start,
// content_block_start, the two deltas, content_block_stop, message_delta and message_stop.
// HangAfter(3) therefore stops right after the first delta.
void MessagesServer::Impl::Stream(platform::http::ResponseWriter& w, platform::http::Request& r, const Reply& reply,
                                  const std::string& model, int number) {
  std::vector<std::pair<std::string, json::Value>> events;
  const TokenUsage& u = reply.usage();
  events.emplace_back("message_start", Obj({{"type", "message_start"},
                                            {"message", Obj({{"id", fmt::format("msg_{}", number)},
                                                             {"type", "message"},
                                                             {"role", "assistant"},
                                                             {"model", model},
                                                             {"content", json::Value::EmptyArray()},
                                                             {"stop_reason", nullptr},
                                                             {"stop_sequence", nullptr},
                                                             {"usage", UsageValue(u, 1)}})}}));
  int index = 0;
  for (const Reply::Block& b : reply.blocks()) {
    // The opening event carries an empty block; the text, thinking or input follows in the deltas.
    json::Value start_block;
    if (b.kind == "text") {
      start_block = Obj({{"type", "text"}, {"text", ""}});
    } else if (b.kind == "thinking") {
      start_block = Obj({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    } else {
      start_block = Obj({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", json::Value::EmptyObject()}});
    }
    events.emplace_back("content_block_start",
                        Obj({{"type", "content_block_start"}, {"index", index}, {"content_block", start_block}}));
    // Reads `index` by reference, so it has to be called before the index goes up at the end of
    // the round, or the deltas would name the next block.
    auto delta = [&](json::Value d) {
      events.emplace_back("content_block_delta",
                          Obj({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
    };
    if (b.kind == "text") {
      for (const std::string& d : b.deltas) delta(Obj({{"type", "text_delta"}, {"text", d}}));
    } else if (b.kind == "thinking") {
      for (const std::string& d : b.deltas) delta(Obj({{"type", "thinking_delta"}, {"thinking", d}}));
      // A thinking block ends with its signature, the same fixed text that the unstreamed answer
      // uses.
      delta(Obj({{"type", "signature_delta"}, {"signature", "c2NyaXB0ZWQ="}}));
    } else {
      delta(Obj({{"type", "input_json_delta"}, {"partial_json", b.input_json}}));
    }
    events.emplace_back("content_block_stop", Obj({{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // Here the real output count goes out, in place of the 1 that message_start reported.
  events.emplace_back("message_delta",
                      Obj({{"type", "message_delta"},
                           {"delta", Obj({{"stop_reason", reply.StopReason()}, {"stop_sequence", nullptr}})},
                           {"usage", Obj({{"output_tokens", u.output_tokens}})}}));
  events.emplace_back("message_stop", Obj({{"type", "message_stop"}}));

  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  int sent = 0;
  for (const auto& [name, data] : events) {
    // The hang is tested before the pause, so when both are set to the same count the stream stops
    // and the pause function does not run.
    if (reply.hang_after() >= 0 && sent >= reply.hang_after()) break;
    if (sent == reply.pause_after() && reply.pause()) reply.pause()();
    // The empty line at the end closes the event for the client. Flushing after each one makes
    // sure the client has the earlier events while the stream pauses or hangs. When a write fails,
    // the rest of the reply is dropped.
    if (w.Write("event: " + name + "\ndata: " + Encode(data) + "\n\n") || w.Flush()) return;
    ++sent;
  }
  if (reply.hang_after() < 0) return;
  {
    // Counted once the last event before the hang has been flushed, so a test that returns from
    // WaitForHang knows that the server has sent that much.
    std::lock_guard<std::mutex> lock(mu);
    ++hanging;
    cv.notify_all();
  }
  // Looks at `closing` between waits of 20 ms on the request's context, so both Close and the end
  // of the request let this thread go.
  while (!closing.HasBeenNotified() && !r.ctx.done().WaitFor(20ms)) {
  }
  // No notify is needed here: WaitForHang waits for the count to be above 0, and a lower count
  // cannot make that true.
  std::lock_guard<std::mutex> lock(mu);
  --hanging;
}

void MessagesServer::Impl::Handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
  ReceivedRequest rr;
  rr.method = r.method;
  rr.path = r.path;
  rr.raw_query = r.raw_query;
  rr.api_key = r.headers.GetOr("x-api-key");
  rr.body = r.body;
  // A body that is not JSON leaves the parsed value and the fields taken from it at their
  // defaults. The request is still recorded, with its raw body.
  if (base::Result<json::Value> v = json::Parse(r.body); v.ok()) rr.json = *v;
  if (const json::Value* s = rr.json.Find("stream"); s != nullptr && s->is_bool()) rr.stream = s->as_bool();
  if (const json::Value* m = rr.json.Find("model"); m != nullptr && m->is_string()) rr.model = m->as_string();

  // The path is compared without the query, which is kept apart in raw_query, so parameters on the
  // address make no difference.
  bool model_request = r.method == "POST" && r.path == "/v1/messages";
  std::optional<Reply> reply;
  int number = 0;
  {
    // Recording, numbering and taking a reply happen under one lock. With requests arriving at the
    // same time, the nth model request in the list therefore still gets number n and the replies
    // leave the queue in that same order.
    std::lock_guard<std::mutex> lock(mu);
    all.push_back(rr);
    if (model_request) {
      model_requests.push_back(rr);
      number = ++message_count;
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    cv.notify_all();
  }
  // Gets a fixed count of 1 and uses up no reply, so a script does not have to foresee whether the
  // client counts its tokens. Such a request is listed in AllRequests but not in Requests.
  if (r.method == "POST" && r.path == "/v1/messages/count_tokens") {
    WriteJSON(w, 200, Obj({{"input_tokens", 1}}));
    return;
  }
  if (!model_request) {
    WriteJSON(w, 404,
              Obj({{"type", "error"}, {"error", Obj({{"type", "not_found_error"}, {"message", "not found"}})}}));
    return;
  }
  // Queued replies come first; the responder is asked only when the queue was empty.
  if (!reply) {
    std::function<Reply(const ReceivedRequest&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Copied under the lock and called without it. The mutex is not recursive, so a responder
      // that calls Push or Requests would otherwise block on itself.
      fn = responder;
    }
    if (fn) reply = fn(rr);
  }
  // Neither a queued reply nor a responder: the client gets an error that names the cause instead
  // of waiting for an answer.
  if (!reply) {
    WriteJSON(w, 500,
              Obj({{"type", "error"}, {"error", Obj({{"type", "api_error"}, {"message", "no scripted reply"}})}}));
    return;
  }
  if (reply->http_status() != 0) {
    WriteJSON(
        w, reply->http_status(),
        Obj({{"type", "error"}, {"error", Obj({{"type", reply->error_type()}, {"message", reply->error_message()}})}}),
        reply->retryable());
    return;
  }
  // The reply's model wins, then the one the request asked for, then a fixed name, so the answer
  // does not carry an empty model.
  std::string model = !reply->model().empty() ? reply->model() : (rr.model.empty() ? "scripted-model" : rr.model);
  if (rr.stream) {
    Stream(w, r, *reply, model, number);
    return;
  }
  // The same blocks as in a stream, in their finished form: deltas joined to one text and tool
  // input as a JSON object.
  json::Array content;
  for (const Reply::Block& b : reply->blocks()) {
    if (b.kind == "text") {
      content.push_back(Obj({{"type", "text"}, {"text", Joined(b.deltas)}}));
    } else if (b.kind == "thinking") {
      content.push_back(Obj({{"type", "thinking"}, {"thinking", Joined(b.deltas)}, {"signature", "c2NyaXB0ZWQ="}}));
    } else {
      content.push_back(
          Obj({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", InputObject(b.input_json)}}));
    }
  }
  WriteJSON(w, 200,
            Obj({{"id", fmt::format("msg_{}", number)},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", model},
                 {"content", json::Value(std::move(content))},
                 {"stop_reason", reply->StopReason()},
                 {"stop_sequence", nullptr},
                 {"usage", UsageValue(reply->usage(), reply->usage().output_tokens)}}));
}

MessagesServer::MessagesServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Port 0 lets the system choose a free port, so servers of parallel tests do not collide. The port
// is read before the listener is moved into the server. If listening or serving fails, the error
// is returned and no object is made.
base::Result<std::unique_ptr<MessagesServer>> MessagesServer::Start() {
  auto impl = std::make_shared<Impl>();
  platform::http::Listener listener = TRY(platform::http::ListenTCP("127.0.0.1:0"));
  impl->port = listener.port();
  // The handler holds a plain pointer because Impl owns the server, which holds the handler. A
  // shared_ptr in the handler would be a cycle that keeps both alive.
  Impl* raw = impl.get();
  impl->server = std::make_unique<platform::http::Server>(
      [raw](platform::http::ResponseWriter& w, platform::http::Request& r) { raw->Handle(w, r); });
  TRY(impl->server->Serve(std::move(listener)));
  return std::unique_ptr<MessagesServer>(new MessagesServer(std::move(impl)));
}

MessagesServer::~MessagesServer() { Close(); }

std::string MessagesServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
int MessagesServer::port() const { return impl_->port; }

// One reply serves one model request, first in, first out. Nothing is notified, as no request
// waits for the queue to fill.
void MessagesServer::Push(Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

// Replaces an earlier responder; an empty function takes it away. A request that has already
// copied the old one still finishes with it.
void MessagesServer::SetResponder(std::function<Reply(const ReceivedRequest&)> responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->responder = std::move(responder);
}

// Returns a copy, so the caller can look through it without the lock while more requests come in.
std::vector<ReceivedRequest> MessagesServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->model_requests;
}

std::vector<ReceivedRequest> MessagesServer::AllRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->all;
}

// Counts from the start of the server, not from this call, so a request that came earlier counts
// too and n = 0 returns true at once. A request is counted before its reply is written, so true
// does not mean that it has been answered. False means that the time ran out.
bool MessagesServer::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->model_requests.size() >= n; });
}

bool MessagesServer::WaitForHang(base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->hanging > 0; });
}

// Notifies first, so that hanging streams see it within about 20 ms and leave their loop while the
// server closes. The destructor calls this again after an explicit Close, so each step has to bear
// being repeated.
void MessagesServer::Close() {
  impl_->closing.Notify();
  if (impl_->server) impl_->server->Close();
}

}  // namespace platform::claude::testing
