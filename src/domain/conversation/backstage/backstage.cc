/*
 * Cuts `<tarnwick:...>` blocks out of text, except inside code fences and on quote lines.
 * StripBackstage walks the text line by line and, at a tag, jumps to the offset BlockEnd gives,
 * which may lie many lines further on. CleanFlowMessages applies this to the message steps of a
 * flow and drops those left empty.
 */
#include "domain/conversation/public/backstage/backstage.h"

#include "base/strings.h"

namespace domain::conversation {
namespace {

constexpr std::string_view kTagPrefix = "<tarnwick:";

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view TrimRightBlanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

// Where the block that begins at `start` (at a tag prefix) ends in `text`.
size_t BlockEnd(std::string_view text, size_t start) {
  size_t inner_start = start + kTagPrefix.size();
  // The first '>' ends the tag, even one inside a quoted attribute value.
  size_t gt = text.find('>', inner_start);
  if (gt == std::string_view::npos) return text.size();
  std::string_view inner = TrimRightBlanks(text.substr(inner_start, gt - inner_start));
  bool self_closing = false;
  if (!inner.empty() && inner.back() == '/') {
    self_closing = true;
    inner = TrimRightBlanks(inner.substr(0, inner.size() - 1));
  }
  std::string_view name = inner.substr(0, inner.find_first_of(" \t"));
  // For `<tarnwick:m/>` at 0 the inner text starts at 10 and '>' is at 12, so the block ends at
  // 13.
  if (name.empty() || self_closing) return gt + 1;
  std::string closing = "</tarnwick:" + std::string(name) + ">";
  // Nesting is not counted: the first closing tag of the same name ends the block.
  size_t close = text.find(closing, gt + 1);
  if (close == std::string_view::npos) return text.size();
  return close + closing.size();
}

bool OpensFence(std::string_view t) { return t.starts_with("```") || t.starts_with("~~~"); }

}  // namespace

std::string StripBackstage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool fence_open = false;
  std::string_view fence;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view t = TrimLeftBlanks(line);
    if (OpensFence(t)) {
      if (!fence_open) {
        fence_open = true;
        // Just three characters are kept, so a fence opened with four backticks closes at three.
        fence = t.substr(0, 3);
      } else if (t.starts_with(fence)) {
        fence_open = false;
      }
    } else if (!fence_open && !t.starts_with(">")) {
      if (size_t at = line.find(kTagPrefix); at != std::string_view::npos) {
        out.append(line.substr(0, at));
        // The block may run over many lines; what follows it is read as a fresh line.
        pos = BlockEnd(text, pos + at);
        // BlockEnd lies past the tag prefix, so `pos` always advances.
        continue;
      }
    }
    out.append(line);
    pos = end;
  }
  size_t n = out.size();
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
  out.resize(n);
  return out;
}

std::vector<eventlog::FlowStep> CleanFlowMessages(std::vector<eventlog::FlowStep> flow) {
  if (flow.empty()) return flow;
  std::vector<eventlog::FlowStep> out;
  out.reserve(flow.size());
  for (eventlog::FlowStep& step : flow) {
    if (step.kind == "message") {
      // The copy is made while the stripped temporary still lives.
      step.text = std::string(base::strings::TrimSpace(StripBackstage(step.text)));
      if (step.text.empty()) continue;
    }
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace domain::conversation
