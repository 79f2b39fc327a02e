// Transcripts in the memory Store: the four appends (the only writers of transcript day
// files) and the stream reads of one Agent folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "domain/memory/chunk.h"
#include "domain/memory/db.h"
#include "domain/memory/index.h"
#include "domain/memory/public/store.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/tags.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript_lines.h"
#include "platform/filestore/filestore.h"

namespace domain::memory {
namespace {

// A string made of blanks alone counts as missing: " \n\t" as a body is refused just like "".
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Stream, channel, Turn id, failure and degraded values are written verbatim inside a tag,
// which cannot hold "]" or a line break (nor "," in one degraded element): such a value would
// end the tag early and read back as something else.
base::Error CheckTagValue(std::string_view op, std::string_view field, std::string_view value, bool comma = false) {
  // A "[" passes, because a tag ends at "]". With comma left false a stream "a,b" passes too,
  // while the degraded element "a,b" is refused, since those values share one comma-separated tag.
  if (value.find(']') != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos ||
      (comma && value.find(',') != std::string_view::npos)) {
    // Quote writes a line break as \n, so the message stays on one line: the stream "a\rb" is
    // reported as invalid stream "a\rb" with the backslash visible.
    return base::Errorf("memory: {}: invalid {} {}", op, field, base::Quote(value));
  }
  return {};
}

// Gives the header without a line break, so that TaskTags can be joined on before the caller adds
// "\n". The stream goes in as it is, so the callers run CheckTagValue on it first. For ts
// 1735725600000 and stream "s" the result is "### 10:00 system [kind:reset] [ts:1735725600000]
// [stream:s]".
std::string SystemHeader(std::string_view kind, int64_t ts, std::string_view stream) {
  std::string h = "### " + UTCClock(ts) + " system [kind:" + std::string(kind) + "] [ts:" + std::to_string(ts) + "]";
  if (!stream.empty()) h += " [stream:" + std::string(stream) + "]";
  return h;
}

// Task values are escaped rather than refused, unlike the stream: "t]1" is written as "t%5D1" and
// so cannot close its tag. A reader has to unescape them before it compares, as
// TranscriptTaskRunNotificationExistsLocked does. The leading space lets the text follow
// SystemHeader directly.
std::string TaskTags(std::string_view task_id, std::string_view run_id, std::string_view status,
                     std::string_view task_name) {
  std::string out = " [task:" + EscapeTranscriptTagValue(task_id) + "] [task_run:" + EscapeTranscriptTagValue(run_id) +
                    "] [status:" + EscapeTranscriptTagValue(status) + "]";
  // Only the name is trimmed and optional: "  Weekly report " becomes [task_name:Weekly%20report],
  // and " " leaves the tag out.
  std::string_view name = TrimSpace(task_name);
  if (!name.empty()) out += " [task_name:" + EscapeTranscriptTagValue(name) + "]";
  return out;
}

// Shared by both task appends and called before the lock is taken, so a refused call touches
// neither the day file nor the intent. The first failing field decides the message. Only a ts of
// exactly 0 counts as missing; a negative one is a time before 1970.
base::Error ValidateTaskFields(std::string_view op, int64_t ts, std::string_view stream, std::string_view task_id,
                               std::string_view run_id, std::string_view status) {
  if (ts == 0) return base::Errorf("memory: {}: missing ts", op);
  if (Blank(task_id)) return base::Errorf("memory: {}: missing task id", op);
  if (Blank(run_id)) return base::Errorf("memory: {}: missing task run id", op);
  if (Blank(status)) return base::Errorf("memory: {}: missing status", op);
  // The ids and the status need no such check, because TaskTags escapes them. An empty stream
  // passes and simply gets no tag.
  return CheckTagValue(op, "stream", stream);
}

// The append in flight, "<day file name> <size before> <size after>\n".
constexpr std::string_view kAppendIntent = "memory/.transcript-append";

// O_TRUNC replaces the record of the append before, so the file describes one append at a time.
// The caller gives up when this fails, which means the day file has not been touched yet.
base::Error WriteIntent(const std::string& path, std::string_view record) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errno("open", path, errno);
  ssize_t n = ::write(fd, record.data(), record.size());
  // Kept before close, which may set errno itself.
  int write_errno = errno;
  ::close(fd);
  if (n < 0) return base::Errno("write", path, write_errno);
  // A short write sets no errno, so EIO stands in for it. Half a record is of no use to the
  // mender, so the rest is not retried.
  if (static_cast<size_t>(n) != record.size()) return base::Errno("write", path, EIO);
  return {};
}

}  // namespace

namespace internal {

// Compares the day file's size with the recorded ones. With the record "2025-01-01.md 100 161", a
// size of 130 is cut back to 100, 161 is a finished append, and 90 or 200 is left alone. Nothing
// is returned: a failed cut is logged and its intent kept. The day file must not be written by
// another append meanwhile, so the failed append calls this with the write lock still held.
void MendTornTranscriptAppend(const std::string& agent_dir) {
  const std::string intent = platform::paths::Join({agent_dir, kAppendIntent});
  base::Result<std::string> record = platform::filestore::ReadWholeFile(intent);
  // No intent, or one that cannot be read, ends the call with the day files untouched.
  if (!record.ok()) return;
  std::vector<std::string_view> fields;
  std::string_view rest = *record;
  // Splits at blanks and line breaks and drops empty pieces, so "2025-01-01.md 0 120\n" gives
  // three fields. They are views into record, which has to outlive them.
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \n");
    if (end != 0) fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The whole field must be a number: "12x" is refused because parsing stops before its end. A
  // minus sign is accepted by from_chars, hence the separate test for before < 0.
  auto number = [](std::string_view text, int64_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
  };
  int64_t before = -1, after = -1;
  // The name check keeps the path built below on a day file in the memory folder. An append adds
  // at least one byte, so after must be larger than before. A record that fails is deleted, or
  // each later call would stumble over it again.
  if (fields.size() != 3 || !IsTranscriptDayName(fields[0]) || !number(fields[1], before) ||
      !number(fields[2], after) || before < 0 || after <= before) {
    ::unlink(intent.c_str());
    return;
  }
  const std::string day = platform::paths::Join({agent_dir, "memory", fields[0]});
  struct stat st {};
  // Only a size between the two is a cut append; the full size is a whole one, and anything
  // else means the file changed since and is left as it is.
  if (::stat(day.c_str(), &st) == 0 && st.st_size >= before && st.st_size < after) {
    // A size of 0 before means the append was creating the file. It is removed, not emptied: an
    // empty file would pass the stat in AppendTranscriptEntryLocked, and the next entry would go
    // in without the day heading.
    int rc = before == 0 ? ::unlink(day.c_str()) : ::truncate(day.c_str(), before);
    if (rc != 0) {
      base::log::Printf("memory: mend cut transcript append in {}: {}", day, base::ErrnoText(errno));
      return;  // the intent stays, for the next try
    }
    base::log::Printf("memory: removed a cut transcript entry from {}", day);
  }
  ::unlink(intent.c_str());
}

}  // namespace internal

// The common steps of an append, with the write lock held: the folder, the day heading of a
// new file, one append. Returns the day file's absolute path and the appended text.
//
// Before the append, the day file's name and its sizes before and after go to the intent file
// (kAppendIntent). An append cut short (the process killed in the write, or a failed write)
// leaves a prefix of the entry, and a prefix that ends at a line break of the body reads as a
// whole, shorter entry; nothing in the text tells it apart. The intent tells: the next open of
// the Store, or the failed append itself, cuts the day file back to its size before
// (MendTornTranscriptAppend). Whole entries keep their format; the intent is written without
// a sync, which survives a killed process, and costs one small write per entry.
base::Result<std::pair<std::string, std::string>> Store::AppendTranscriptEntryLocked(int64_t ts,
                                                                                     std::string_view entry) {
  // Markers and task replies come here without having made the folder; for a turn it exists by now
  // and this changes nothing.
  if (base::Error err = platform::filestore::MkdirAll(AbsPath("memory"), 0755)) {
    return base::Wrap(err, "memory: mkdir transcripts");
  }
  // The entry's own ts picks the file, not the current time, and the day is the UTC one. A late
  // entry therefore goes to the end of an older day's file, and entries in a file need not be in
  // ts order.
  const std::string date = UTCDate(ts);
  const std::string path = AbsPath("memory/" + date + ".md");
  std::string text;
  int64_t before = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Entries end with one "\n", so this extra one makes the blank line between them.
    // RecordTranscriptRowLocked takes it off again.
    text = "\n" + std::string(entry);
    before = static_cast<int64_t>(st.st_size);
  } else if (errno == ENOENT) {
    // Heading and first entry go out in one append, so the recorded sizes cover both and a cut
    // removes both.
    text = "## " + date + " [kind:day]\n\n" + std::string(entry);
  } else {
    // Any other failure leaves it unknown whether the file exists; guessing could put a second
    // heading into the middle of a day.
    return base::Wrap(base::Errno("stat", path, errno), "memory: stat transcript file");
  }
  const std::string intent = AbsPath(kAppendIntent);
  // The size after counts the separator or heading too: a 60-byte entry on a 100-byte file gives
  // "2025-01-01.md 100 161".
  const std::string record =
      date + ".md " + std::to_string(before) + " " + std::to_string(before + static_cast<int64_t>(text.size())) + "\n";
  // This has to come before the append. In the other order a process killed in between would leave
  // a cut entry that no record describes.
  if (base::Error err = WriteIntent(intent, record)) return base::Wrap(err, "memory: record transcript append");
  // The lock is still held, so the file can be cut back before another entry lands behind the torn
  // one. The caller gets the append's error, whatever becomes of the mending.
  if (base::Error err = AppendToFile(path, text)) {
    internal::MendTornTranscriptAppend(root_dir_);
    return err;
  }
  // The intent is left in place after success. Its size after equals the file's size, so a later
  // mend takes the append for whole and just removes the record.
  return std::make_pair(path, std::move(text));
}

// Adds the index row for text that was just appended. The text must still be the tail of the file,
// because its offset is counted back from the end, and path must be the day file of ts, because
// rel is derived from ts again. The two error texts let each caller name its own step.
base::Error Store::RecordTranscriptRowLocked(int64_t ts, std::string_view stream, const std::string& path,
                                             const std::string& appended, std::string_view body_hash,
                                             std::string_view read_error, std::string_view insert_error,
                                             std::string* content_out) {
  base::Result<std::string> file = platform::filestore::ReadWholeFile(path);
  if (!file.ok()) return base::Wrap(file.error(), read_error);
  std::string_view content = appended;
  // For a 161-byte file and 61 appended bytes this is 100. Dropping the leading "\n" makes it 101,
  // and without the final "\n" the row covers 59 bytes.
  int64_t offset = static_cast<int64_t>(file->size()) - static_cast<int64_t>(appended.size());
  // The first entry of a day has no separator, so its row starts at offset 0 and includes the day
  // heading.
  if (!content.empty() && content.front() == '\n') {
    content.remove_prefix(1);
    ++offset;
  }
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (content_out) *content_out = std::string(content);
  // A turn brings its own hash, taken over header and body. Content can carry the day heading in
  // front, and a hash of that would not match the duplicate lookup in AppendTranscriptTurn. Task
  // replies pass "" because they are deduplicated from the files.
  const std::string hash = body_hash.empty() ? ComputeBodyHash(content) : std::string(body_hash);
  const std::string normalized = NormalizeSignalBody(content);
  // Taken over the whole file, so that the files row says the file is indexed up to this entry and
  // a later IndexFile finds nothing to do.
  const std::string file_hash = HashBytes(*file);
  const std::string rel = "memory/" + UTCDate(ts) + ".md";
  return IndexAppendedLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    sql::Conn& conn = *TRY(WriterLocked());
    // File hash and chunk are committed together. The hash alone would mark the file as up to date
    // while the new entry had no row.
    base::Result<sql::Tx> tx = sql::Tx::Begin(conn);
    if (!tx.ok()) return base::Wrap(tx.error(), "memory: begin tx");
    int64_t file_id = TRY(UpsertFileTx(conn, rel, file_hash));
    {
      // fact_id is not set and stays NULL, which the duplicate lookup asks for. The block ends the
      // statement before the commit.
      base::Result<sql::Stmt> st = conn.Prepare(
          "INSERT INTO chunks(file_id, content, normalized_content, ts, stream, body_hash, offset, length) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      if (!st.ok()) return base::Wrap(st.error(), insert_error);
      st->Bind(1, file_id);
      st->Bind(2, content);
      st->Bind(3, normalized);
      st->Bind(4, ts);
      st->Bind(5, stream);
      st->Bind(6, hash);
      st->Bind(7, offset);
      st->Bind(8, static_cast<int64_t>(content.size()));
      if (base::Error err = st->Exec()) return base::Wrap(err, insert_error);
    }
    if (base::Error err = tx->Commit()) return base::Wrap(err, "memory: commit");
    return {};
  });
}

// Appends one turn unless it is there already. Fields are checked before the lock; under it the
// index is searched by ts, stream and hash, then, for a turn with an id, the day file by header.
// Only then is the entry written and its row added. A duplicate returns success, so a caller may
// repeat a turn it is unsure about.
base::Error Store::AppendTranscriptTurn(const TranscriptTurn& turn) {
  constexpr std::string_view kOp = "AppendTranscriptTurn";
  if (turn.ts == 0) return base::Error::New("memory: AppendTranscriptTurn: missing TS");
  if (turn.speaker != kSpeakerUser && turn.speaker != kSpeakerAgent) {
    return base::Errorf("memory: AppendTranscriptTurn: invalid speaker {}", base::Quote(turn.speaker));
  }
  if (turn.answer && turn.speaker != kSpeakerUser) {
    return base::Error::New("memory: AppendTranscriptTurn: only the user answers questions");
  }
  if (Blank(turn.body)) return base::Error::New("memory: AppendTranscriptTurn: empty body");
  TRY(CheckTagValue(kOp, "stream", turn.stream));
  TRY(CheckTagValue(kOp, "channel", turn.channel));
  TRY(CheckTagValue(kOp, "turn", turn.turn_id));
  if (turn.speaker == kSpeakerAgent && turn.agent) {
    TRY(CheckTagValue(kOp, "failed", turn.agent->failed));
    // Elements are checked one at a time, so the error quotes the one at fault: {"ok", "a,b"}
    // reports "a,b".
    for (const std::string& d : turn.agent->degraded) TRY(CheckTagValue(kOp, "degraded", d, true));
  }

  base::MutexLock lock(write_mu_);
  if (base::Error err = platform::filestore::MkdirAll(AbsPath("memory"), 0755)) {
    return base::Wrap(err, "memory: mkdir transcripts");
  }
  FormattedTurn f = FormatTranscriptTurn(turn);
  const std::string entry = f.header + "\n" + f.body + "\n";
  // The hash leaves out the entry's last line break. The header is part of it, so the same words
  // from the other speaker or under another Turn id are a new turn. Case and spacing do not count:
  // "Hello  World" and "hello world" match.
  const std::string hash = ComputeBodyHash(f.header + "\n" + f.body);
  bool duplicate = false;
  TRY(RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    sql::Conn& conn = *TRY(WriterLocked());
    base::Result<sql::Stmt> st =
        conn.Prepare("SELECT count(*) FROM chunks WHERE ts = ? AND stream = ? AND fact_id IS NULL AND body_hash = ?");
    if (!st.ok()) return base::Wrap(st.error(), "memory: transcript dedup lookup");
    st->Bind(1, turn.ts);
    st->Bind(2, turn.stream);
    st->Bind(3, hash);
    base::Result<bool> row = st->Step();
    if (!row.ok()) return base::Wrap(row.error(), "memory: transcript dedup lookup");
    // Assigned afresh on each run of the lambda, so an answer from an earlier try cannot linger.
    duplicate = *row && st->Int(0) > 0;
    return {};
  }));
  if (duplicate) return {};
  // Without a Turn id two different messages with the same ts, stream and speaker share a header,
  // so for them the hash lookup alone decides. With an id the header is enough and the body is not
  // compared.
  if (!turn.turn_id.empty()) {
    // A full disk can take the day file's append and then refuse the index commit: the entry is
    // written without its row. Its header (time, stream, Turn id, speaker) in the day file tells
    // that this very entry went in already; then the index is brought up to the file instead.
    const std::string rel = TranscriptRel(turn.ts);
    base::Result<std::string> day = platform::filestore::ReadWholeFile(AbsPath(rel));
    // A missing day file is normal for the first entry of a day. Any other read error stops the
    // append, since the entry might be in there.
    if (!day.ok() && !base::Is(day.error(), base::kErrNotExist))
      return base::Wrap(day.error(), "memory: transcript dedup lookup");
    if (day.ok()) {
      for (const Line& line : SplitLines(*day)) {
        if (line.text != f.header) continue;
        // The whole file is indexed again, not just this entry: others may have been appended
        // since, and RecordTranscriptRowLocked can place only the last one.
        return IndexAppendedLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
          return IndexFileLocked(rel).error();
        });
      }
    }
  }
  auto [path, appended] = TRY(AppendTranscriptEntryLocked(turn.ts, entry));
  // An error from here on comes after the entry has reached the day file.
  return RecordTranscriptRowLocked(turn.ts, turn.stream, path, appended, hash, "memory: read after transcript append",
                                   "memory: insert transcript chunk", nullptr);
}

// Writes a reset header without a body. There is no duplicate check and no index row of its own:
// two calls with the same ts leave two markers.
base::Error Store::AppendTranscriptMarker(std::string_view stream, int64_t ts) {
  if (ts == 0) return base::Error::New("memory: AppendTranscriptMarker: missing ts");
  TRY(CheckTagValue("AppendTranscriptMarker", "stream", stream));
  base::MutexLock lock(write_mu_);
  TRY(AppendTranscriptEntryLocked(ts, SystemHeader("reset", ts, stream) + "\n"));
  return {};
}

// Like the reset marker, this one is written on each call, so the same run may appear several
// times with different statuses.
base::Error Store::AppendTranscriptTaskRunMarker(const TranscriptTaskRunMarker& m) {
  TRY(ValidateTaskFields("AppendTranscriptTaskRunMarker", m.ts, m.stream, m.task_id, m.task_run_id, m.status));
  base::MutexLock lock(write_mu_);
  std::string entry =
      SystemHeader("task-run", m.ts, m.stream) + TaskTags(m.task_id, m.task_run_id, m.status, m.task_name) + "\n";
  TRY(AppendTranscriptEntryLocked(m.ts, entry));
  return {};
}

// Posts the result of a run once per stream. The check, the append and the row share one hold of
// the lock, or two callers could both find the reply missing and write it twice.
base::Error Store::AppendTranscriptTaskRunReply(const TranscriptTaskRunReply& r) {
  TRY(ValidateTaskFields("AppendTranscriptTaskRunReply", r.ts, r.stream, r.task_id, r.task_run_id, r.status));
  if (Blank(r.body)) return base::Error::New("memory: AppendTranscriptTaskRunReply: empty body");
  base::MutexLock lock(write_mu_);
  // The kind is part of the search, so a task-run marker for the same run does not count as its
  // reply.
  bool exists = TRY(TranscriptTaskRunNotificationExistsLocked("task-reply", r.stream, r.task_id, r.task_run_id));
  if (exists) return {};
  std::string entry = SystemHeader("task-reply", r.ts, r.stream) +
                      TaskTags(r.task_id, r.task_run_id, r.status, r.task_name) + "\n" +
                      EscapeTranscriptBody(TrimSpace(r.body)) + "\n";
  auto [path, appended] = TRY(AppendTranscriptEntryLocked(r.ts, entry));
  return RecordTranscriptRowLocked(r.ts, r.stream, path, appended, "", "memory: read after task reply append",
                                   "memory: insert task reply chunk", nullptr);
}

// Searches the day files themselves, not the index, so the answer holds when a row is missing. The
// run may have been posted on any day, so every day file is read until a match. A read error is
// passed on instead of answering false, which would let a second copy through.
base::Result<bool> Store::TranscriptTaskRunNotificationExistsLocked(std::string_view kind, std::string_view stream,
                                                                    std::string_view task_id, std::string_view run_id) {
  base::Result<std::vector<internal::DirEntry>> entries = internal::ListDir(AbsPath("memory"));
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return false;
    return base::Wrapf(entries.error(), "memory: read transcript dir: {}", entries.error());
  }
  for (const internal::DirEntry& e : *entries) {
    if (e.is_dir || !IsTranscriptDayName(e.name)) continue;
    base::Result<std::string> content = platform::filestore::ReadWholeFile(AbsPath("memory/" + e.name));
    if (!content.ok()) {
      return base::Wrapf(content.error(), "memory: read transcript for task notification dedup: {}", content.error());
    }
    for (const Line& line : SplitLines(*content)) {
      if (!IsSystemMarkerLine(line.text) || ParseTagValue(line.text, "kind") != kind) continue;
      // An empty stream matches entries of all streams: after a reply in "s", one without a stream
      // is a duplicate, while one for "other" is not.
      if (!stream.empty() && ParseTagValue(line.text, "stream") != stream) continue;
      // The file holds the escaped form, so "t%5D1" has to become "t]1" again before it can equal
      // the id asked for.
      if (UnescapeTranscriptTagValue(ParseTagValue(line.text, "task")) == task_id &&
          UnescapeTranscriptTagValue(ParseTagValue(line.text, "task_run")) == run_id) {
        return true;
      }
    }
  }
  return false;
}

// --- Stream reads ---

base::Result<TranscriptPage> Store::ReadTranscriptPage(const TranscriptPageRequest& req) const {
  return ReadTranscriptPageIn(root_dir_, req);
}

// Today is the UTC day of NowMS, which is the rule that picks the file on append. The stream must
// match exactly; "" does not stand for all streams here.
base::Result<bool> Store::StreamHasAgentTurnToday(std::string_view stream) const {
  const std::string path = AbsPath(TranscriptRel(NowMS()));
  base::Result<std::string> content = platform::filestore::ReadWholeFile(path);
  if (!content.ok()) {
    if (base::Is(content.error(), base::kErrNotExist)) return false;
    return base::Wrapf(content.error(), "memory: read {}: {}", path, content.error());
  }
  for (const Line& line : SplitLines(*content)) {
    if (IsTurnHeader(line.text) && HeaderSpeaker(line.text) == kSpeakerAgent &&
        ParseTagValue(line.text, "stream") == stream) {
      return true;
    }
  }
  return false;
}

// Takes whole days from the newest back while they fit, then joins them oldest first. A day costs
// a quarter of its filtered size. With a budget of 150 and days costing 100 and 60, the second
// finds only 50 left and ends the search.
base::Result<TranscriptTail> Store::ReadTranscriptTail(std::string_view stream, int64_t budget) const {
  TranscriptTail tail;
  if (budget <= 0) return tail;
  std::vector<std::string> days = TRY(TranscriptDaysFrom(root_dir_, 0));
  // The text is filtered to the stream, but the range and its hash describe the whole day file as
  // read.
  struct Day {
    std::string text;
    FileRange range;
  };
  std::vector<Day> selected;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const std::string path = AbsPath("memory/" + *it);
    std::string content = TRY(internal::ReadDayFile(path, path));
    std::string filtered = FilterTranscriptByStream(content, stream);
    // A day without entries of the stream costs nothing and gets no range.
    if (filtered.empty()) continue;
    int64_t cost = static_cast<int64_t>(filtered.size()) / 4;
    // The newest day goes in even when it exceeds the budget. After that a day that does not fit
    // ends the search, and smaller older ones are not tried, so the tail skips no day of the
    // stream.
    if (!selected.empty() && budget < cost) break;
    selected.push_back(
        {std::move(filtered), FileRange{"memory/" + *it, 0, static_cast<int64_t>(content.size()), HashBytes(content)}});
    budget -= cost;
    if (budget <= 0) break;
  }
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    tail.text += it->text;
    tail.text += '\n';
    tail.ranges.push_back(std::move(it->range));
  }
  return tail;
}

// TranscriptDaysFrom leaves out the days before after_ms. The day of after_ms itself is read in
// full, so its earlier replies are dropped one by one; a reply at exactly after_ms is dropped too.
base::Result<std::vector<TranscriptTaskRunReply>> Store::TaskRunRepliesAfter(std::string_view stream,
                                                                             int64_t after_ms) const {
  std::vector<TranscriptTaskRunReply> out;
  for (const std::string& day : TRY(TranscriptDaysFrom(root_dir_, after_ms))) {
    for (Bubble& b : TRY(internal::StreamBubbles(root_dir_, stream, day))) {
      if (b.kind != kBubbleTaskReply || b.ts <= after_ms) continue;
      out.push_back({b.ts, std::move(b.stream), std::move(b.task_id), std::move(b.task_run_id), std::move(b.task_name),
                     std::move(b.task_status), std::move(b.body)});
    }
  }
  // A file is in append order, not ts order. The stable sort keeps that order among replies with
  // the same ts.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return out;
}

// Collects the user messages whose Agent reply was not delivered since the last divider or
// delivered reply. It walks back to the newest day that holds such an end point, then goes forward
// from there. since_ms limits which days are read, not single entries.
base::Result<std::vector<TranscriptUndeliveredTurn>> Store::UndeliveredTurns(std::string_view stream,
                                                                             int64_t since_ms) const {
  std::vector<std::string> days = TRY(TranscriptDaysFrom(root_dir_, since_ms > 0 ? since_ms : 0));
  // A reply without meta counts as delivered; only the undelivered flag says otherwise.
  auto delivered = [](const Bubble& b) {
    return b.kind == kBubbleMessage && b.role == kSpeakerAgent && (!b.meta || !b.meta->undelivered);
  };
  std::vector<std::vector<Bubble>> newest_first;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    newest_first.push_back(TRY(internal::StreamBubbles(root_dir_, stream, *it)));
    const std::vector<Bubble>& day = newest_first.back();
    if (std::any_of(day.begin(), day.end(),
                    [&](const Bubble& b) { return b.kind == kBubbleDivider || delivered(b); })) {
      break;
    }
  }
  std::vector<TranscriptUndeliveredTurn> out;
  // Points into newest_first, which no longer grows, so it stays valid from one day to the next. A
  // question before midnight is thus paired with a reply after it.
  const Bubble* previous = nullptr;
  for (auto day = newest_first.rbegin(); day != newest_first.rend(); ++day) {
    for (const Bubble& b : *day) {
      // Also drops pairs from earlier in the end point's own day, which was loaded whole.
      if (b.kind == kBubbleDivider || delivered(b)) {
        out.clear();
      } else if (b.kind == kBubbleMessage && b.role == kSpeakerAgent && previous && previous->kind == kBubbleMessage &&
                 previous->role == kSpeakerUser) {
        // The two must be direct neighbours: an answer between question and reply leaves previous
        // on the answer, and nothing is recorded.
        out.push_back({previous->ts, b.ts, previous->body, b.meta && b.meta->canceled});
      }
      previous = &b;
    }
  }
  return out;
}

// Holds one day in memory at a time. When visit returns false the walk ends with success and older
// files are not opened, so an unreadable old day matters only to a caller that gets that far.
base::Error Store::ConversationNewestFirst(std::string_view stream,
                                           const std::function<bool(const ConversationBlock&)>& visit) const {
  std::vector<std::string> days = TRY(TranscriptDaysFrom(root_dir_, 0));
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    std::string content = TRY(internal::ReadDayFile(AbsPath("memory/" + *it), *it));
    std::vector<ConversationBlock> blocks = SplitConversationBlocks(FilterTranscriptByStream(content, stream));
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
      if (!visit(*b)) return {};
    }
  }
  return {};
}

}  // namespace domain::memory
