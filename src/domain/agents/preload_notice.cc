/*
 * Picks out the preloaded files that exceed a token threshold, words a request to tidy them, and
 * keeps the user's dismissals in a JSON file. PreloadSizeWarnings makes the list, ApplyDismissals
 * marks it against the stored state, and RecordDismissals adds records for what is still open.
 * Recording goes by the dismissed flags, so ApplyDismissals has to run first, or records that
 * still hold are renewed.
 */
#include "domain/agents/preload_notice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/atomicfile/atomic_file.h"

namespace domain::agents {

std::vector<PreloadSizeFile> PreloadSizeWarnings(const std::vector<PreloadFileSize>& sizes,
                                                 const preload::PreloadPlan& plan) {
  std::vector<PreloadSizeFile> out;
  for (const PreloadFileSize& s : sizes) {
    // Filled by position, so the values must follow the field order of PreloadSizeFile.
    PreloadSizeFile f{s.name, s.shared, s.tokens, 0, 0, false, ""};
    if (s.name == "SOUL.md" || s.name == "AGENTS.md") {
      f.threshold = kIdentityNoticeThreshold;
    } else if (s.name == "USER.md") {
      f.threshold = plan.notice_threshold;
    } else if (s.name == "MEMORY.md") {
      if (plan.memory_md == preload::MemoryMDMode::kOmit) continue;
      f.threshold = plan.notice_threshold;
      if (plan.memory_md == preload::MemoryMDMode::kCapped && s.tokens > plan.memory_md_cap) {
        f.loaded_tokens = plan.memory_md_cap;
      }
    } else {
      continue;
    }
    // Strictly greater: a SOUL.md of 8000 tokens gives no warning, one of 8001 does.
    if (s.tokens > f.threshold) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PreloadSizeFile& a, const PreloadSizeFile& b) { return a.tokens > b.tokens; });
  for (PreloadSizeFile& f : out) f.optimize_message = PreloadOptimizeMessage({f});
  return out;
}

std::string PreloadOptimizeMessage(const std::vector<PreloadSizeFile>& files) {
  if (files.empty()) return "";
  std::vector<std::string> items;
  for (const PreloadSizeFile& f : files) {
    // Rounds to the nearest thousand: 8499 reads as 8k and 8500 as 9k.
    items.push_back(fmt::format("{}{} (about {}k tokens)", f.shared ? "the Profile's shared " : "your ", f.name,
                                (f.tokens + 500) / 1000));
  }
  std::string list = items.back();
  // Commas between all but the last two, which are joined by "and": "a, b and c".
  if (items.size() > 1) {
    std::string head;
    for (size_t i = 0; i + 1 < items.size(); ++i) head += (i ? ", " : "") + items[i];
    list = head + " and " + items.back();
  }
  // The item starts in lower case but opens the sentence. The cast is needed because toupper is
  // undefined for negative char values.
  list[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(list[0])));
  const bool one = files.size() == 1;
  return fmt::format(
      "{} {} at the start of every new conversation, and {}. Please call get_topic(\"memory-optimization\") and "
      "follow it to tidy {} up. Tell me what you would change before you change anything.",
      list, one ? "loads" : "load",
      one ? "it has grown larger than it should be" : "they have grown larger than they should be",
      one ? "it" : "them");
}

// The prefix keeps the two USER.md files apart, which otherwise have the same name.
std::string PreloadNoticeKey(const PreloadSizeFile& file) { return (file.shared ? "shared/" : "") + file.name; }

// Growth allowed is a quarter of the recorded size, but at least 1000. A record at 10000 tokens
// holds up to 12499, one at 2000 up to 2999.
bool DismissalHolds(const PreloadNoticeDismissal& r, int64_t tokens, int64_t now_ms) {
  return now_ms - r.at_ms < kNoticeDismissalMs && tokens < r.tokens + std::max<int64_t>(1000, r.tokens / 4);
}

void ApplyDismissals(PreloadSizeNotice& notice, const PreloadNoticeState& state, const std::string& agent_id,
                     int64_t now_ms) {
  std::vector<PreloadSizeFile> open;
  auto agent = state.find(agent_id);
  for (PreloadSizeFile& f : notice.files) {
    f.dismissed = false;
    if (agent != state.end()) {
      if (auto r = agent->second.find(PreloadNoticeKey(f)); r != agent->second.end()) {
        f.dismissed = DismissalHolds(r->second, f.tokens, now_ms);
      }
    }
    if (!f.dismissed) open.push_back(f);
  }
  notice.optimize_message = PreloadOptimizeMessage(open);
}

bool RecordDismissals(const PreloadSizeNotice& notice, PreloadNoticeState& state, const std::string& agent_id,
                      int64_t now_ms) {
  bool changed = false;
  for (const PreloadSizeFile& f : notice.files) {
    // Skipping these keeps their original time and size, so repeated dismissals do not extend the
    // seven days.
    if (f.dismissed) continue;
    state[agent_id][PreloadNoticeKey(f)] = PreloadNoticeDismissal{f.tokens, now_ms};
    changed = true;
  }
  return changed;
}

base::Result<PreloadNoticeState> ReadPreloadNoticeState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed stream open is not guaranteed to set errno, so the path is looked up as well.
    if (errno == ENOENT || !std::filesystem::exists(path)) return PreloadNoticeState{};
    return base::Wrap(base::Errno("open", path, errno), "agents: read preload notice state");
  }
  std::ostringstream text;
  text << in.rdbuf();
  // On Linux a directory can be opened and fails only when read, so it is tested for separately.
  if (in.bad() || std::filesystem::is_directory(path)) {
    return base::Wrap(base::Error::New("read failed"), "agents: read preload notice state");
  }
  PreloadNoticeState state;
  // A damaged file reads as empty and is replaced by the next write.
  if (base::json::Unmarshal(text.str(), state)) return PreloadNoticeState{};
  return state;
}

base::Error WritePreloadNoticeState(const std::string& path, const PreloadNoticeState& state) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Creates one level only; a missing grandparent is an error. EEXIST is the usual case.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Wrap(base::Errno("mkdir", dir, errno), "agents: create state dir");
  }
  std::string data = TRY(base::json::Marshal(state));
  data += "\n";
  return platform::atomicfile::Write(path, data, 0600);
}

}  // namespace domain::agents
