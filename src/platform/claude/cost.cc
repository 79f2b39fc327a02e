#include "platform/claude/cost.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/digest/digest.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;

struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;
};

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool Numeric(std::string_view s) { return Digits(s) && (s.size() == 1 || s[0] != '0'); }
bool Ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// "v" + MAJOR[.MINOR[.PATCH[-PRE][+BUILD]]]; a short form takes no pre-release or build.
std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::vector<std::string_view> parts = Split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  for (std::string_view p : parts) {
    if (!Numeric(p)) return std::nullopt;
  }
  if (parts.size() < 3 && (has_pre || has_build)) return std::nullopt;
  SemVer v{std::string(parts[0]),
           parts.size() > 1 ? std::string(parts[1]) : "0",
           parts.size() > 2 ? std::string(parts[2]) : "0",
           {}};
  if (has_pre) {
    for (std::string_view id : Split(pre, '.')) {
      if (!Ident(id) || (Digits(id) && !Numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (std::string_view id : Split(build, '.')) {
      if (!Ident(id)) return std::nullopt;
    }
  }
  return v;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Compare(const SemVer& a, const SemVer& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    bool an = Digits(a.pre[i]), bn = Digits(b.pre[i]);
    if (an && bn) {
      if (int c = CompareNumbers(a.pre[i], b.pre[i])) return c;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

int64_t Growth(int64_t now, int64_t before) { return now - before > 0 ? now - before : 0; }

}  // namespace

bool ValidVersion(std::string_view version) { return ParseSemVer(version).has_value(); }

bool LegacyVersion(std::string_view version) {
  std::optional<SemVer> v = ParseSemVer(version);
  return v && Compare(*v, *ParseSemVer(kCumulativeCostVersion)) < 0;
}

base::Result<std::string> CostPath(std::string_view session_id) {
  std::string state = TRY(platform::paths::StateDir());
  return platform::paths::Join({state, "claude-costs", platform::digest::Sha256Hex(session_id) + ".json"});
}

base::Error WriteSessionCost(std::string_view session_id, std::string_view version, std::optional<double> total,
                             const std::optional<ModelTotalsMap>& models) {
  std::string path = TRY(CostPath(session_id));
  std::string dir = path.substr(0, path.rfind('/'));
  TRY(platform::filestore::MkdirAll(dir, 0700));
  SessionCost record{std::string(version), total, models};
  std::string text = TRY(base::json::Marshal(record));
  return platform::atomicfile::Write(path, text, 0600);
}

base::Result<CostBaseline> SnapshotCost(const inv::Request& req) {
  CostBaseline b;
  b.tool_using = inv::ToolUsing(req.role);
  if (req.session_id.empty()) {
    b.models_known = true;
    return b;
  }
  b.session_id = req.session_id;
  std::string path = TRY(CostPath(req.session_id));
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok() && !base::Is(text.error(), base::kErrNotExist)) {
    base::log::Printf("claude: cannot read session cost: {}", text.error());
  }
  SessionCost saved;
  if (text.ok() && !base::json::Unmarshal(*text, saved) && ValidVersion(saved.invoker_version)) {
    if (LegacyVersion(saved.invoker_version)) {
      b.total = 0;
      b.total_known = true;
    } else if (saved.total_cost_usd && *saved.total_cost_usd >= 0) {
      b.total = *saved.total_cost_usd;
      b.total_known = true;
    }
    if (saved.models) {
      b.models = *saved.models;
      b.models_known = true;
    }
  }
  if (base::Error e = WriteSessionCost(req.session_id, "", std::nullopt, std::nullopt)) {
    return base::Wrapf(e, "claude: prepare session cost: {}", e);
  }
  return b;
}

void CostBaseline::Finish(inv::Response& resp, const std::string& main_model,
                          const std::optional<ModelTotalsMap>& totals) const {
  const bool same_session = session_id == resp.session_id;
  if (tool_using && !resp.session_id.empty()) {
    bool matches = total_known && same_session;
    bool gone_back = matches && !LegacyVersion(resp.invoker_version) && total > resp.cost_usd;
    std::optional<double> write;
    if (resp.cost_reported && resp.cost_usd >= 0 && ValidVersion(resp.invoker_version) && !gone_back) {
      write = resp.cost_usd;
    }
    if (base::Error e = WriteSessionCost(resp.session_id, resp.invoker_version, write, totals)) {
      base::log::Printf("claude: cannot save session cost: {}", e);
    }
  }

  if (session_id.empty() || LegacyVersion(resp.invoker_version)) {
    // A fresh session's figures are the turn's own; an older CLI reports per turn.
  } else if (ValidVersion(resp.invoker_version) && total_known && resp.cost_reported && same_session &&
             total <= resp.cost_usd) {
    resp.cost_usd -= total;
  } else {
    resp.cost_usd = 0;
    resp.cost_reported = false;
  }

  if (tool_using && models_known && (session_id.empty() || same_session)) {
    std::vector<inv::SubagentUsage> out;
    if (totals) {
      for (const auto& [model, now] : *totals) {
        auto before_it = models.find(model);
        ModelTotals before = before_it != models.end() ? before_it->second : ModelTotals{};
        int64_t in = Growth(now.input_tokens, before.input_tokens);
        int64_t outp = Growth(now.output_tokens, before.output_tokens);
        int64_t read = Growth(now.cache_read_input_tokens, before.cache_read_input_tokens);
        int64_t create = Growth(now.cache_creation_input_tokens, before.cache_creation_input_tokens);
        if (model == main_model) {
          in = Growth(in, resp.usage.input_tokens);
          outp = Growth(outp, resp.usage.output_tokens);
          read = Growth(read, resp.usage.cache_read_tokens);
          create = Growth(create, resp.usage.cache_creation_tokens);
        }
        if (in <= 0 && outp <= 0 && read <= 0 && create <= 0) continue;
        inv::SubagentUsage s;
        s.model = model;
        s.usage.input_tokens = in;
        s.usage.output_tokens = outp;
        s.usage.cache_read_tokens = read;
        s.usage.cache_creation_tokens = create;
        s.cost_included = true;
        out.push_back(std::move(s));
      }
    }
    resp.subagent_usage = std::move(out);
  }
}

}  // namespace platform::claude
