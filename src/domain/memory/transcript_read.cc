#include "domain/memory/public/transcript_read.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>

#include "base/format.h"
#include "domain/memory/chunk.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript_lines.h"
#include "platform/filestore/filestore.h"

namespace domain::memory {
namespace {

base::Result<std::vector<internal::DirEntry>> ListMemoryDir(const std::string& agent_dir, bool* missing) {
  *missing = false;
  base::Result<std::vector<internal::DirEntry>> entries = internal::ListDir(agent_dir + "/memory");
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) {
      *missing = true;
      return std::vector<internal::DirEntry>();
    }
    return base::Wrapf(entries.error(), "memory: read transcript dir: {}", entries.error());
  }
  return entries;
}

// Valid day file names, ascending.
base::Result<std::vector<std::string>> DayNames(const std::string& agent_dir) {
  bool missing;
  std::vector<internal::DirEntry> entries = TRY(ListMemoryDir(agent_dir, &missing));
  std::vector<std::string> names;
  for (const internal::DirEntry& e : entries) {
    if (!e.is_dir && IsTranscriptDayName(e.name)) names.push_back(e.name);
  }
  return names;
}

base::Result<std::string> ReadDay(const std::string& path, std::string_view shown) {
  base::Result<std::string> content = platform::filestore::ReadWholeFile(path);
  if (!content.ok()) return base::Wrapf(content.error(), "memory: read {}: {}", shown, content.error());
  return content;
}

base::Result<std::vector<Bubble>> StreamDayBubbles(const std::string& agent_dir, std::string_view stream,
                                                   const std::string& day) {
  std::string path = agent_dir + "/memory/" + day;
  std::string content = TRY(ReadDay(path, path));
  std::string filtered = FilterTranscriptByStream(content, stream);
  if (filtered.empty()) return std::vector<Bubble>();
  return ParseTranscriptChecked(filtered).bubbles;
}

// The first read from the end of a day file; each further step doubles it.
constexpr int64_t kFirstTailWindow = 256 << 10;
// A read that took more than this gives its memory back when done: the allocator would
// otherwise keep the freed pages of a large day file for the rest of the process's life.
constexpr int64_t kTrimAfterBytes = 8 << 20;

// Where the first entry header of `buf` begins at which the file can be cut, skipping its
// first line (which may be cut itself); npos when there is none. A legacy day heading before a
// header belongs with it (the heading is told from body text by the header after it), so a
// header is taken only after a non-blank line seen whole that is no such heading.
size_t FirstHeaderLine(std::string_view buf) {
  size_t pos = buf.find('\n');
  bool cuttable = false;  // the last non-blank line is whole and no legacy day heading
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t nl = buf.find('\n', start);
    std::string_view line = buf.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("### ") && IsStructuralHeader(line) && cuttable) return start;
    if (!TrimSpace(line).empty()) cuttable = !IsLegacyDayHeader(line);
    pos = nl;
  }
  return std::string_view::npos;
}

base::Error ReadAt(int fd, const std::string& path, int64_t offset, std::string& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", path, errno);
    }
    if (n == 0) break;  // the file shrank since it was measured
    done += static_cast<size_t>(n);
  }
  buf.resize(done);
  return {};
}

// The bubbles of `stream` in the day file `path` that pass `keep`, read from the end of the
// file until at least `want` have been found or its start is reached; oldest first. Each
// step parses a segment that begins at an entry header and ends where the previous segment
// began, so every entry parses exactly as it would within the whole file.
base::Result<std::vector<Bubble>> TailDayBubbles(const std::string& path, std::string_view stream, size_t want,
                                                 const std::function<bool(const Bubble&)>& keep, int64_t* bytes_read) {
  auto fail = [&](const base::Error& err) { return base::Wrapf(err, "memory: read {}: {}", path, err); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::Errno("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    base::Error err = base::Errno("stat", path, errno);
    ::close(fd);
    return fail(err);
  }
  std::vector<std::vector<Bubble>> newest_first;
  size_t found = 0;
  int64_t end = st.st_size, window = kFirstTailWindow;
  std::string buf;
  base::Error err;
  while (end > 0 && found < want) {
    int64_t start = std::max<int64_t>(0, end - window);
    buf.resize(static_cast<size_t>(end - start));
    if ((err = ReadAt(fd, path, start, buf))) break;
    *bytes_read += static_cast<int64_t>(buf.size());
    size_t cut = 0;
    if (start > 0) {
      cut = FirstHeaderLine(buf);
      if (cut == std::string_view::npos) {
        window *= 2;  // one entry longer than the window: look further back
        continue;
      }
    }
    std::string filtered = FilterTranscriptByStream(std::string_view(buf).substr(cut), stream);
    std::vector<Bubble> segment;
    if (!filtered.empty()) {
      for (Bubble& b : ParseTranscriptChecked(filtered).bubbles) {
        if (keep(b)) segment.push_back(std::move(b));
      }
    }
    found += segment.size();
    newest_first.push_back(std::move(segment));
    end = start + static_cast<int64_t>(cut);
    window *= 2;
  }
  ::close(fd);
  if (err) return fail(err);
  std::vector<Bubble> out;
  out.reserve(found);
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    out.insert(out.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
  }
  return out;
}

bool IsAgentWithTurn(const Bubble& b, std::string_view turn_id) {
  return b.role == kSpeakerAgent && b.turn_id == turn_id;
}

}  // namespace

base::Result<std::vector<std::string>> TranscriptDaysFrom(const std::string& agent_dir, int64_t from_ms) {
  std::vector<std::string> names = TRY(DayNames(agent_dir));
  if (from_ms > 0) {
    std::string first = UTCDate(from_ms) + ".md";
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return n < first; }),
                names.end());
  }
  return names;
}

base::Result<TranscriptPage> ReadTranscriptPageIn(const std::string& agent_dir, const TranscriptPageRequest& req) {
  std::vector<std::string> days = TRY(TranscriptDaysFrom(agent_dir, 0));
  const size_t limit = req.limit <= 0 ? 50 : static_cast<size_t>(req.limit);
  // Declared before everything that holds what was read, so that it runs after their release.
  int64_t bytes_read = 0;
  struct Trim {
    const int64_t& bytes;
    ~Trim() {
      if (bytes > kTrimAfterBytes) ::malloc_trim(0);
    }
  } trim{bytes_read};
  std::deque<Bubble> collected;
  bool found_before = false;
  auto keep = [&](const Bubble& b) { return req.before_ts <= 0 || b.ts < req.before_ts; };
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    std::vector<Bubble> day;
    if (req.turn_id.empty()) {
      // A page needs one bubble more than it shows, to know whether older ones exist.
      day = TRY(
          TailDayBubbles(agent_dir + "/memory/" + *it, req.stream, limit + 1 - collected.size(), keep, &bytes_read));
    } else {
      std::string path = agent_dir + "/memory/" + *it;
      std::string content = TRY(ReadDay(path, path));
      bytes_read += static_cast<int64_t>(content.size());
      std::string filtered = FilterTranscriptByStream(content, req.stream);
      if (!filtered.empty()) day = ParseTranscriptChecked(filtered).bubbles;
    }
    if (!req.turn_id.empty()) {
      bool first = false, later = false;
      for (size_t i = 0; i < day.size(); ++i) {
        if (IsAgentWithTurn(day[i], req.turn_id)) (i == 0 ? first : later) = true;
      }
      // The Agent record is no longer first once anything lies before it: its user message
      // is then in the collected records.
      bool stop = later || (found_before && !day.empty());
      found_before = found_before || first || later;
      collected.insert(collected.begin(), std::make_move_iterator(day.begin()), std::make_move_iterator(day.end()));
      if (stop) break;
    } else {
      collected.insert(collected.begin(), std::make_move_iterator(day.begin()), std::make_move_iterator(day.end()));
      if (collected.size() > limit) break;
    }
  }
  TranscriptPage page;
  if (!req.turn_id.empty()) {
    for (size_t i = collected.size(); i-- > 0;) {
      if (!IsAgentWithTurn(collected[i], req.turn_id)) continue;
      size_t start = i;
      while (start > 0 && collected[start - 1].kind == kBubbleAnswer) --start;
      if (start > 0 && collected[start - 1].role == kSpeakerUser) --start;
      page.bubbles.assign(collected.begin() + static_cast<ptrdiff_t>(start),
                          collected.begin() + static_cast<ptrdiff_t>(i) + 1);
      break;
    }
    return page;
  }
  size_t from = collected.size() > limit ? collected.size() - limit : 0;
  page.bubbles.assign(collected.begin() + static_cast<ptrdiff_t>(from), collected.end());
  page.has_older = from > 0;
  if (page.has_older) page.older_before_ts = page.bubbles.front().ts;
  return page;
}

base::Result<TranscriptPage> ReadTranscriptPageAt(const platform::paths::ProfileRoot& root, std::string_view agent_id,
                                                  const TranscriptPageRequest& req) {
  std::string dir = TRY(root.AgentDir(agent_id));
  return ReadTranscriptPageIn(dir, req);
}

base::Result<TranscriptPage> ReadTranscriptPage(std::string_view agent_id, const TranscriptPageRequest& req) {
  std::string home = TRY(platform::paths::TarnwickHome());
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(home));
  return ReadTranscriptPageAt(root, agent_id, req);
}

base::Result<std::vector<std::string>> ReadRecentTranscriptsAt(const platform::paths::ProfileRoot& root,
                                                               std::string_view agent_id, std::string_view stream,
                                                               int count) {
  std::string memory_dir = TRY(root.AgentFile(agent_id, "memory"));
  base::Result<std::vector<internal::DirEntry>> entries = internal::ListDir(memory_dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return std::vector<std::string>();
    return base::Wrapf(entries.error(), "memory: read transcript dir: {}", entries.error());
  }
  std::vector<std::string> names;
  for (const internal::DirEntry& e : *entries) {
    // The digits are not checked here: this reader looks only at the shape of the name.
    if (!e.is_dir && e.name.size() == 13 && e.name[4] == '-' && e.name[7] == '-' && e.name.substr(10) == ".md") {
      names.push_back(e.name);
    }
  }
  std::sort(names.rbegin(), names.rend());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (static_cast<int>(out.size()) >= count) break;
    out.push_back(TRY(ReadDay(memory_dir + "/" + name, name)));
    if (HasResetMarker(out.back(), stream)) break;
  }
  return out;
}

base::Result<std::vector<std::string>> ReadRecentTranscripts(std::string_view agent_id, std::string_view stream,
                                                             int count) {
  std::string home = TRY(platform::paths::TarnwickHome());
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(home));
  return ReadRecentTranscriptsAt(root, agent_id, stream, count);
}

namespace internal {

base::Result<std::vector<Bubble>> StreamBubbles(const std::string& agent_dir, std::string_view stream,
                                                const std::string& day) {
  return StreamDayBubbles(agent_dir, stream, day);
}

base::Result<std::string> ReadDayFile(const std::string& path, std::string_view shown) { return ReadDay(path, shown); }

}  // namespace internal

}  // namespace domain::memory
