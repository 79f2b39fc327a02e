/*
 * Wraps an invoker so that secret answers are replaced by kAnswerHidden before the caller sees the
 * outcome. HideSecretAnswers picks one of two wrappers; both forward the call to the inner invoker
 * and then pass its response through a Hider. The streaming wrapper also rewrites tool result
 * chunks on their way to the handler. Hider asks the shared TurnAnswers for the secrets at each
 * use and caches none of them.
 */
#include "domain/conversation/redact.h"

#include <string>
#include <vector>

#include "base/json.h"

namespace domain::conversation {

namespace invokers = platform::invokers;

namespace {

void ReplaceAll(std::string& s, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text. With from "hidden" and to "(answer hidden)",
  // resuming at pos would match the replacement itself and never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The value as it appears inside a JSON string (the raw capture is JSON lines).
std::string JSONInner(const std::string& v) {
  // Marshal returns the value in quotes, which are cut off below: a"b becomes "a\"b" and then
  // a\"b. If encoding fails, the plain value is used.
  base::Result<std::string> m = base::json::Marshal(v);
  if (!m.ok() || m->size() < 2) return v;
  return m->substr(1, m->size() - 2);
}

class Hider {
 public:
  explicit Hider(std::shared_ptr<const TurnAnswers> answers) : answers_(std::move(answers)) {}

  // A tool result of a call that was given secret answers (or of any call, for answers whose
  // call is not known).
  void Output(const std::string& tool_call_id, std::string& text) const {
    auto secrets = answers_->Secrets();
    for (const std::string& key : {tool_call_id, std::string()}) {
      auto it = secrets.find(key);
      if (it == secrets.end()) continue;
      for (const std::string& v : it->second) ReplaceAll(text, v, kAnswerHidden);
    }
  }

  void Chunk(invokers::StreamChunk& c) const {
    if (c.kind != invokers::kChunkToolResult) return;
    Output(c.tool_call.id, c.tool_call.output);
    Output(c.tool_call.id, c.text);
  }

  void Response(invokers::Response& r) const {
    for (invokers::ToolCall& call : r.tool_calls) Output(call.id, call.output);
    // The raw capture is not split by call, so the values of every call are looked for in all of
    // it.
    for (const auto& [id, values] : answers_->Secrets()) {
      for (const std::string& v : values) {
        ReplaceAll(r.raw_stdout, JSONInner(v), kAnswerHidden);
        ReplaceAll(r.raw_stdout, v, kAnswerHidden);
      }
    }
  }

 private:
  std::shared_ptr<const TurnAnswers> answers_;
};

class HidingInvoker : public invokers::Invoker {
 public:
  HidingInvoker(invokers::Invoker& inner, std::shared_ptr<const TurnAnswers> answers)
      : inner_(inner), hider_(std::move(answers)) {}
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    invokers::Outcome out = inner_.Invoke(ctx, req);
    hider_.Response(out.response);
    return out;
  }
  std::string Name() const override { return inner_.Name(); }
  bool SupportsAgentRole() const override { return inner_.SupportsAgentRole(); }

 protected:
  invokers::Invoker& inner_;
  Hider hider_;
};

class HidingStreamer final : public invokers::Streamer {
 public:
  HidingStreamer(invokers::Streamer& inner, std::shared_ptr<const TurnAnswers> answers)
      : inner_(inner), hider_(std::move(answers)) {}
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    invokers::Outcome out = inner_.Invoke(ctx, req);
    hider_.Response(out.response);
    return out;
  }
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override {
    // Stays empty when the caller gave no handler, so the inner streamer gets an empty one too.
    invokers::StreamHandler hiding;
    if (on_chunk) {
      // on_chunk is captured by reference, so the inner streamer must not call this handler after
      // InvokeStream returns. Chunks arrive const, so a tool result is copied before it is
      // rewritten.
      hiding = [this, &on_chunk](const invokers::StreamChunk& chunk) {
        if (chunk.kind != invokers::kChunkToolResult) return on_chunk(chunk);
        invokers::StreamChunk copy = chunk;
        hider_.Chunk(copy);
        on_chunk(copy);
      };
    }
    invokers::Outcome out = inner_.InvokeStream(ctx, req, hiding);
    hider_.Response(out.response);
    return out;
  }
  std::string Name() const override { return inner_.Name(); }
  bool SupportsAgentRole() const override { return inner_.SupportsAgentRole(); }

 private:
  invokers::Streamer& inner_;
  Hider hider_;
};

}  // namespace

std::unique_ptr<invokers::Invoker> HideSecretAnswers(invokers::Invoker& inner,
                                                     std::shared_ptr<const TurnAnswers> answers) {
  // The result can be cast to Streamer just when inner can, so callers can still test for
  // streaming.
  if (auto* s = dynamic_cast<invokers::Streamer*>(&inner))
    return std::make_unique<HidingStreamer>(*s, std::move(answers));
  return std::make_unique<HidingInvoker>(inner, std::move(answers));
}

}  // namespace domain::conversation
