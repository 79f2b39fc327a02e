#include "platform/claude/control.h"

#include <exception>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "platform/invokers/text.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
namespace json = base::json;
using json::Field;

json::Value Obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(json::Member{std::string(k), v});
  return json::Value(std::move(o));
}

std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string Compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Value(v);
  return out;
}

struct CanUseTool {
  std::string subtype;
  std::string tool_name;
  std::string tool_use_id;
  json::Value input;
  std::vector<json::Value> permission_suggestions;
  std::string decision_reason;
  std::string description;
  bool suppress_always_allow_rule = false;
};
TW_JSON_FIELDS(CanUseTool, Field("subtype", &CanUseTool::subtype), Field("tool_name", &CanUseTool::tool_name),
               Field("tool_use_id", &CanUseTool::tool_use_id), Field("input", &CanUseTool::input),
               Field("permission_suggestions", &CanUseTool::permission_suggestions),
               Field("decision_reason", &CanUseTool::decision_reason), Field("description", &CanUseTool::description),
               Field("suppress_always_allow_rule", &CanUseTool::suppress_always_allow_rule))

struct ClaudeOption {
  std::string label;
  std::string description;
};
TW_JSON_FIELDS(ClaudeOption, Field("label", &ClaudeOption::label), Field("description", &ClaudeOption::description))

struct ClaudeQuestion {
  std::string question;
  std::string header;
  std::vector<ClaudeOption> options;
  bool multi_select = false;
};
TW_JSON_FIELDS(ClaudeQuestion, Field("question", &ClaudeQuestion::question), Field("header", &ClaudeQuestion::header),
               Field("options", &ClaudeQuestion::options), Field("multiSelect", &ClaudeQuestion::multi_select))

struct ClaudeQuestions {
  std::vector<ClaudeQuestion> questions;
};
TW_JSON_FIELDS(ClaudeQuestions, Field("questions", &ClaudeQuestions::questions))

// Suggestions the user may accept for good, with the place Claude Code keeps them.
std::vector<json::Value> AlwaysAllowRules(const CanUseTool& req) {
  std::vector<json::Value> out;
  if (req.suppress_always_allow_rule) return out;
  for (const json::Value& s : req.permission_suggestions) {
    if (Text(s, "type") != "addRules" || Text(s, "behavior") != "allow") continue;
    json::Value copy = s;
    copy.Set("destination", "userSettings");
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<inv::PermissionRule> ClaudeRules(const std::vector<json::Value>& suggestions) {
  std::vector<inv::PermissionRule> out;
  for (const json::Value& s : suggestions) {
    if (Text(s, "type") != "addRules" || Text(s, "behavior") != "allow") continue;
    const json::Value* rules = s.Find("rules");
    if (rules == nullptr || !rules->is_array()) continue;
    for (const json::Value& rule : rules->as_array()) {
      std::string tool = Text(rule, "toolName");
      if (tool.empty()) continue;
      out.push_back(DescribeClaudeRule(tool, Text(rule, "ruleContent")));
    }
  }
  return out;
}

// The host (and port) of a URL with an authority part, or empty.
std::string URLHost(std::string_view url) {
  size_t start = 0;
  size_t colon = url.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; scheme && i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) scheme = false;
  }
  if (scheme) start = colon + 1;
  if (url.substr(start, 2) != "//") return "";
  std::string_view authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return "";
  }
  return std::string(authority);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t i = 0;
  for (;;) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(i));
      return out;
    }
    out.emplace_back(text.substr(i, nl - i));
    i = nl + 1;
  }
}

json::Value Deny(std::string_view message) {
  std::string m(inv::TrimSpace(message));
  if (m.empty()) m = std::string(kDefaultDenial);
  return Obj({{"behavior", "deny"}, {"message", m}});
}

json::Value ReencodedInput(const json::Value& input) { return input.is_object() ? input : json::Value(); }

json::Value PermissionResult(const inv::PermissionDecision& d, const json::Value& input,
                             const std::vector<json::Value>& accepted) {
  if (d.behavior != inv::kAllowOnce && d.behavior != inv::kAllowAlways) return Deny(d.message);
  json::Value out = Obj({{"behavior", "allow"}, {"updatedInput", ReencodedInput(input)}});
  if (d.behavior == inv::kAllowAlways && !accepted.empty()) out.Set("updatedPermissions", json::Value(accepted));
  return out;
}

}  // namespace

inv::PermissionRule DescribeClaudeRule(const std::string& tool, const std::string& content) {
  inv::PermissionRule r{std::string(inv::kRuleOther), tool, content};
  auto no_star = [](std::string_view s) { return s.find('*') == std::string_view::npos; };
  if (content.empty()) {
    r.kind = std::string(inv::kRuleTool);
    r.value.clear();
  } else if (tool == "Bash" && content.ends_with(":*") &&
             no_star(std::string_view(content).substr(0, content.size() - 2))) {
    r.kind = std::string(inv::kRuleCommandPrefix);
    r.value = content.substr(0, content.size() - 2);
  } else if (tool == "Bash" && content.ends_with(" *") &&
             no_star(std::string_view(content).substr(0, content.size() - 2))) {
    r.kind = std::string(inv::kRuleCommandPrefix);
    r.value = content.substr(0, content.size() - 2);
  } else if (tool == "Bash" && no_star(content)) {
    r.kind = std::string(inv::kRuleCommand);
  } else if (tool == "WebFetch" && content.starts_with("domain:")) {
    r.kind = std::string(inv::kRuleDomain);
    r.value = content.substr(7);
  } else if (tool == "Edit" || tool == "MultiEdit" || tool == "Write" || tool == "Read" || tool == "NotebookEdit") {
    r.kind = std::string(inv::kRulePath);
  }
  return r;
}

std::string EditDiff(std::string_view old_text, std::string_view new_text, std::string_view content) {
  if (old_text.empty() && new_text.empty()) new_text = content;
  std::string out;
  for (const std::string& l : SplitLines(old_text)) out += "- " + l + "\n";
  for (const std::string& l : SplitLines(new_text)) out += "+ " + l + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

inv::PermissionRequest PermissionRequestFor(const std::string& id, const json::Value& request, const std::string& dir) {
  inv::PermissionRequest p;
  p.id = id;
  p.tool_call_id = Text(request, "tool_use_id");
  p.reason = Text(request, "decision_reason");
  if (p.reason.empty()) p.reason = Text(request, "description");
  std::string tool = Text(request, "tool_name");
  const json::Value* found = request.Find("input");
  json::Value input = found != nullptr ? *found : json::Value();
  if (tool == "Bash") {
    p.kind = std::string(inv::kPermissionCommand);
    p.command = Text(input, "command");
    p.dir = dir;
  } else if (tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") {
    p.kind = std::string(inv::kPermissionEdit);
    p.path = Text(input, "file_path");
    if (p.path.empty()) p.path = Text(input, "notebook_path");
    p.diff = EditDiff(Text(input, "old_string"), Text(input, "new_string"), Text(input, "content"));
  } else if (tool == "WebFetch") {
    p.kind = std::string(inv::kPermissionNetwork);
    p.host = Text(input, "url");
    if (std::string host = URLHost(p.host); !host.empty()) p.host = host;
  } else if (tool == "WebSearch") {
    p.kind = std::string(inv::kPermissionNetwork);
    p.host = "Search: " + Text(input, "query");
  } else {
    p.kind = std::string(inv::kPermissionTool);
    p.tool = tool;
    p.input = found != nullptr ? Compact(*found) : "";
  }
  return p;
}

ControlChannel::ControlChannel(std::unique_ptr<InputSink> stdin, inv::PermissionHandler permissions,
                               inv::QuestionHandler questions, std::string dir)
    : stdin_(std::move(stdin)),
      permissions_(std::move(permissions)),
      questions_(std::move(questions)),
      dir_(std::move(dir)) {}

ControlChannel::~ControlChannel() {
  Finish();
  pipe_.CloseRead();
  WaitRelay();
  answers_.JoinAll();
}

base::Error ControlChannel::SendPrompt(std::string_view prompt) {
  return Write(Obj({{"type", "user"},
                    {"message", Obj({{"role", "user"}, {"content", prompt}})},
                    {"parent_tool_use_id", nullptr},
                    {"session_id", ""}}));
}

base::Error ControlChannel::Write(const json::Value& message) {
  std::string line = Compact(message);
  line += '\n';
  base::MutexLock lock(write_mu_);
  if (!stdin_) return base::kErrClosed;
  return stdin_->Write(line);
}

LinePipe& ControlChannel::Relay(const base::Context& ctx, LineSource& output) {
  relay_ = base::Thread("claude-relay", [this, ctx, &output] {
    try {
      for (;;) {
        base::Result<std::string> line = output.Next();
        if (!line.ok()) {
          Finish();
          pipe_.CloseWrite(base::Is(line.error(), base::kErrEOF) ? base::Error() : line.error());
          break;
        }
        Handle(ctx, *line);
        if (!pipe_.Push(*line)) {
          // The reader stopped early (an error result). Keep reading so the child never blocks
          // on a full pipe while it winds down.
          Finish();
          while (output.Next().ok()) {
          }
          break;
        }
      }
    } catch (const std::exception& e) {
      base::log::Printf("claude: control relay: {}", e.what());
      Finish();
      pipe_.CloseWrite(base::Errorf("control relay: {}", e.what()));
    }
    done_.Notify();
  });
  return pipe_;
}

void ControlChannel::WaitRelay() { relay_.Join(); }

void ControlChannel::Finish() {
  std::vector<base::CancelFunc> open;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, cancel] : pending_) open.push_back(cancel);
  }
  // Called outside the lock: a cancel runs the request context's callbacks right here.
  for (const base::CancelFunc& cancel : open) cancel();
  group_.Wait();
  {
    base::MutexLock lock(write_mu_);
    if (stdin_) {
      (void)stdin_->Close();
      stdin_.reset();
    }
  }
  answers_.JoinAll();
}

void ControlChannel::Handle(const base::Context& ctx, std::string_view line) {
  base::Result<json::Value> v = json::Parse(line);
  if (!v.ok() || !v->is_object()) return;
  std::string type = Text(*v, "type");
  std::string id = Text(*v, "request_id");
  if (type == "control_request") {
    const json::Value* request = v->Find("request");
    Answer(ctx, id, request != nullptr ? *request : json::Value());
  } else if (type == "control_cancel_request") {
    base::CancelFunc cancel;
    bool open = false;
    {
      base::MutexLock lock(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        cancel = it->second;
        open = true;
      }
    }
    if (open) cancel();
  } else if (type == "result") {
    Finish();
  }
}

void ControlChannel::Answer(const base::Context& ctx, const std::string& id, const json::Value& request) {
  CanUseTool req;
  if (base::Error e = json::Decode(request, req); e || !request.is_object() || req.subtype != "can_use_tool") {
    (void)Write(Obj({{"type", "control_response"},
                     {"response", Obj({{"subtype", "error"}, {"request_id", id}, {"error", kRefusal}})}}));
    return;
  }
  if (req.tool_name == "AskUserQuestion") {
    Await(ctx, id, [this, id, req](const base::Context& rctx) -> std::optional<json::Value> {
      json::Value dismissed = Obj({{"behavior", "deny"}, {"message", kQuestionsDismissed}});
      ClaudeQuestions parsed;
      if (!questions_ || json::Decode(req.input, parsed) || !req.input.is_object() || parsed.questions.empty()) {
        return dismissed;
      }
      inv::QuestionRequest qr;
      qr.id = id;
      qr.tool_call_id = req.tool_use_id;
      for (size_t i = 0; i < parsed.questions.size(); ++i) {
        const ClaudeQuestion& q = parsed.questions[i];
        inv::Question out{std::to_string(i), q.header, q.question, {}, q.multi_select, true, false};
        for (const ClaudeOption& o : q.options) out.options.push_back({o.label, o.description});
        qr.questions.push_back(std::move(out));
      }
      base::Result<inv::QuestionReply> reply = base::Error::New("question handler did not answer");
      try {
        reply = questions_(rctx, qr);
      } catch (const std::exception& e) {
        base::log::Printf("claude: question handler: {}", e.what());
      }
      if (rctx.Err()) return std::nullopt;
      if (!reply.ok() || reply->dismissed) return dismissed;
      json::Value answers = json::Value::EmptyObject();
      for (const inv::QuestionAnswer& a : reply->answers) {
        const std::string& qid = a.question_id;
        if (qid.empty() || qid.size() > 9 || qid.find_first_not_of("0123456789") != std::string::npos) continue;
        size_t pos = std::stoul(qid);
        if (pos >= parsed.questions.size()) continue;
        std::string joined;
        for (const std::string& value : a.Values()) {
          if (!joined.empty()) joined += ", ";
          joined += value;
        }
        answers.Set(parsed.questions[pos].question, joined);
      }
      json::Value input = req.input;
      input.Set("answers", std::move(answers));
      return Obj({{"behavior", "allow"}, {"updatedInput", std::move(input)}});
    });
    return;
  }
  std::vector<json::Value> accepted = AlwaysAllowRules(req);
  inv::PermissionRequest preq = PermissionRequestFor(id, request, dir_);
  preq.can_always_allow = !accepted.empty();
  if (preq.can_always_allow) preq.always_allow = ClaudeRules(accepted);
  Await(ctx, id, [this, preq, req, accepted](const base::Context& rctx) -> std::optional<json::Value> {
    if (!permissions_) return Deny("");
    base::Result<inv::PermissionDecision> d = base::Error::New("permission handler did not answer");
    try {
      d = permissions_(rctx, preq);
    } catch (const std::exception& e) {
      base::log::Printf("claude: permission handler: {}", e.what());
    }
    if (rctx.Err()) return std::nullopt;
    inv::PermissionDecision decision = d.ok() ? *d : inv::PermissionDecision{std::string(inv::kDeny), ""};
    return PermissionResult(decision, req.input, accepted);
  });
}

void ControlChannel::Await(const base::Context& ctx, const std::string& id,
                           std::function<std::optional<json::Value>(const base::Context&)> work) {
  auto [rctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    pending_[id] = cancel;
  }
  group_.Add();
  answers_.Start("claude-answer", [this, id, rctx = rctx, cancel = cancel, work = std::move(work)] {
    std::optional<json::Value> result;
    try {
      result = work(rctx);
    } catch (const std::exception& e) {
      base::log::Printf("claude: control answer: {}", e.what());
    }
    bool cancelled = static_cast<bool>(rctx.Err());
    cancel();
    {
      base::MutexLock lock(mu_);
      pending_.erase(id);
    }
    if (result && !cancelled) {
      (void)Write(Obj({{"type", "control_response"},
                       {"response", Obj({{"subtype", "success"}, {"request_id", id}, {"response", *result}})}}));
    }
    group_.Done();
  });
}

}  // namespace platform::claude
