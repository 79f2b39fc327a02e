#pragma once
// Reading transcript day files: the stream filter, chat-history pages, the prompt form and the
// raw recent files. These read the day files directly, take no lock and never write; a
// missing memory folder is an empty history.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/memory/public/transcript.h"
#include "platform/paths/paths.h"

namespace platform::localtime {
class Zone;
}

namespace domain::memory {

struct TranscriptPageRequest {
  std::string stream;     // empty reads every entry of every stream
  int64_t limit = 0;      // <= 0: 50
  int64_t before_ts = 0;  // > 0 (and no turn id): only records stamped strictly before
  std::string turn_id;    // the window of that Turn instead of a page
};

struct TranscriptPage {
  std::vector<Bubble> bubbles;  // oldest first
  int64_t older_before_ts = 0;  // the before_ts of the next older page; 0 when none
  bool has_older = false;
};

struct FileRange {
  std::string path;  // "memory/" + the day file name
  int64_t start = 0;
  int64_t end = 0;   // the day file's length
  std::string hash;  // SHA-256 of the whole day file
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

struct TranscriptTail {
  std::string text;
  std::vector<FileRange> ranges;
};

struct TranscriptUndeliveredTurn {
  int64_t user_ts = 0;
  int64_t ended_ts = 0;
  std::string user_message;
  bool stopped = false;
  friend bool operator==(const TranscriptUndeliveredTurn&, const TranscriptUndeliveredTurn&) = default;
};

struct ConversationBlock {
  std::string raw;  // the entry as in the day file, ending with "\n"
  int64_t ts = 0;
  bool message = false;  // a user message, answer or Agent reply (not a system marker)
};

// The entries of `stream` with the day headings before them; everything when `stream` is
// empty. Entries without a stream tag never match a non-empty stream.
std::string FilterTranscriptByStream(std::string_view text, std::string_view stream);

// Valid day file names of the Agent's memory folder, ascending; with `from_ms` > 0 only those
// not before that time's UTC date. Error: "memory: read transcript dir: %w".
base::Result<std::vector<std::string>> TranscriptDaysFrom(const std::string& agent_dir, int64_t from_ms);

base::Result<TranscriptPage> ReadTranscriptPageIn(const std::string& agent_dir, const TranscriptPageRequest& req);
base::Result<TranscriptPage> ReadTranscriptPageAt(const platform::paths::ProfileRoot& root, std::string_view agent_id,
                                                  const TranscriptPageRequest& req);
// The same under the application home's Profile root.
base::Result<TranscriptPage> ReadTranscriptPage(std::string_view agent_id, const TranscriptPageRequest& req);

std::vector<ConversationBlock> SplitConversationBlocks(std::string_view text);
// Structural headers reduced to time, speaker, ts and kind.
std::string StripTurnHeaderTags(std::string_view text);
std::string StripHeaderLine(std::string_view line);
// The prompt form: reduced headers with the time stamp as local RFC 3339 date and time, day
// headings (and legacy day boundaries between entries) left out.
std::string TranscriptForPrompt(std::string_view text);
std::string TranscriptForPromptIn(std::string_view text, const platform::localtime::Zone& zone);

// The newest day files' contents, newest first, until `count` are read or one holds a reset
// divider of the stream. Errors: "memory: read transcript dir: %w", "memory: read %s: %w".
base::Result<std::vector<std::string>> ReadRecentTranscriptsAt(const platform::paths::ProfileRoot& root,
                                                               std::string_view agent_id, std::string_view stream,
                                                               int count);
base::Result<std::vector<std::string>> ReadRecentTranscripts(std::string_view agent_id, std::string_view stream,
                                                             int count);

}  // namespace domain::memory
