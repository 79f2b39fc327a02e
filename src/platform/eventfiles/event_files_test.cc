/*
 * Checks the day file rule, the folder listing, the string scanners and line markers, and above
 * all the event line reader. Most reader tests go through ReadAll, which reads the same text from
 * a file and from memory with different buffer sizes and demands equal results before it hands the
 * lines back. Outcomes does the like for the default reader against the byte-wise one, errors and
 * raw sizes included. Expected lines come from literals, from base::json::Parse, or from
 * MakeMixedDay, which builds them while it builds the input. The random generators have fixed
 * seeds, so a failing round comes back on the next run.
 */
#include "platform/eventfiles/event_files.h"
#include "platform/eventfiles/string_scan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::eventfiles {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;

TEST(IsEventDayFileTest, AcceptsOnlyRealDates) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // The leap year rows need the whole Gregorian rule: 2024-02-29 exists, 2025-02-29 does not, and
  // neither does 1900-02-29, because 1900 divides by 100 but not by 400. "2025-03-04-.jsonl"
  // passes, so the part after the dash may be empty, while "2025-03-04x.jsonl" fails for want of
  // the dash.
  const Case kCases[] = {
      {"2025-03-04.jsonl", true},   {"2025-03-04-2.jsonl", true}, {"2024-02-29.jsonl", true},
      {"2025-02-29.jsonl", false},  {"2025-02-30.jsonl", false},  {"2025-3-04.jsonl", false},
      {"2025-03-04x.jsonl", false}, {"2025-03-04.json", false},   {"notes.jsonl", false},
      {"2025-13-01.jsonl", false},  {"2025-00-10.jsonl", false},  {"2025-04-31.jsonl", false},
      {"2025-03-00.jsonl", false},  {"2025-03-04-.jsonl", true},  {"1900-02-29.jsonl", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsEventDayFile(c.name), c.want) << c.name;
}

TEST(ListEventFilesTest, OrdersByDateThenPathAndSkipsMissingFolders) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("2025-03-05.jsonl"), "");
  base::testing::WriteFileOrDie(dir.Join("notes.txt"), "");
  base::testing::WriteFileOrDie(dir.Join("old/2025-03-04.jsonl"), "");
  base::testing::WriteFileOrDie(dir.Join("old/2025-03-05.jsonl"), "");
  // It carries the earliest date of all, so a listing that went by the name alone would put it
  // first in the result.
  std::filesystem::create_directories(dir.Join("2025-03-01.jsonl"));  // a folder named like a day
  auto files = ListEventFiles(dir.path(), {"missing", "old"});
  ASSERT_THAT(files, IsOk());
  // The date outranks the folder, so the file of 03-04 in "old" comes before the top folder's
  // 03-05. The two files of 03-05 tie on the date and fall back to the path, where "2025..." sorts
  // before "old/..." because digits come before letters.
  EXPECT_THAT(*files, ElementsAre(dir.Join("old/2025-03-04.jsonl"), dir.Join("2025-03-05.jsonl"),
                                  dir.Join("old/2025-03-05.jsonl")));

  // The main folder may be missing too: the result is then an empty list and no error.
  auto none = ListEventFiles(dir.Join("nothing-here"), {});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST(ListEventFilesTest, ReportsListingFailures) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("plain"), "");
  // A file where a folder is expected is not a missing folder.
  auto files = ListEventFiles(dir.Join("plain"), {});
  // Opening a plain file as a folder fails with "not a directory", a different error from the one
  // for a missing path, so it must reach the caller with the path in its text.
  EXPECT_THAT(files, base::testing::ErrorText("open " + dir.Join("plain") + ": not a directory"));
}

// Reads every line of `text` from a file with a small buffer, so that values cross pieces.
std::vector<base::Result<std::string>> ReadAll(std::string_view text, EventReadMode mode,
                                               const EventFilter& filter = {}, size_t buffer = 7) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("day.jsonl"), text);
  int fd = ::open(dir.Join("day.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  bufio::FdSource file(fd, "day.jsonl");
  bufio::Reader reader(file, buffer);
  std::vector<base::Result<std::string>> lines;
  for (;;) {
    // Each call here has an event reader of its own, while the memory pass below keeps one
    // EventLineReader for all lines. Equal results therefore also show that nothing from one line
    // changes how the next is read.
    base::Result<std::string> line = ReadEventLineFiltered(reader, mode, filter);
    // The end of the input is the one way out of this loop. Malformed and oversized lines are
    // stored as results and reading goes on, which relies on the reader standing after the newline
    // when such an error is returned.
    if (!line.ok() && base::Is(line.error(), base::kErrEOF)) break;
    lines.push_back(std::move(line));
  }
  ::close(fd);
  // The in-memory reader must give the same lines, with the same buffer and with one that
  // holds whole lines (where strings end within the buffered bytes).
  for (size_t size : {buffer, size_t{1} << 20}) {
    SCOPED_TRACE("memory buffer " + std::to_string(size));
    bufio::MemorySource source(text);
    bufio::Reader memory(source, size);
    EventLineReader events(memory, mode, filter);
    for (size_t i = 0;; ++i) {
      base::Result<std::string> line = events.Next();
      if (!line.ok() && base::Is(line.error(), base::kErrEOF)) {
        // The line counts are compared in both directions: too few lines from memory show up here,
        // and too many are caught just below, before lines[i] would be read past the end.
        EXPECT_EQ(i, lines.size());
        break;
      }
      if (i >= lines.size()) {
        ADD_FAILURE() << "extra line from memory";
        break;
      }
      EXPECT_EQ(line.ok(), lines[i].ok());
      // Values are compared only when both sides have one. If just one side failed, the check
      // above has already reported it, and reading the value of a failed result must be avoided.
      if (line.ok() && lines[i].ok()) {
        EXPECT_EQ(*line, *lines[i]);
      } else if (!line.ok() && !lines[i].ok()) {
        EXPECT_EQ(line.error().Message(), lines[i].error().Message());
      }
    }
  }
  return lines;
}

// For text that holds exactly one line which must succeed. EXPECT_EQ does not leave the function,
// so the emptiness check is still needed before lines[0]; on failure the empty string returned
// also differs from what the callers expect.
std::string ReadOne(std::string_view line, EventReadMode mode) {
  auto lines = ReadAll(line, mode);
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty() || !lines[0].ok()) {
    ADD_FAILURE() << "no line: " << (lines.empty() ? "none" : lines[0].error().Message());
    return {};
  }
  return *lines[0];
}

TEST(ReadEventLineTest, ReplacesDiagnosticFields) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::string_view full;
    std::string_view compact;
  };
  // In compact mode "prompt", "raw_stdout", "output" and "result" go whatever the kind, "text"
  // goes for the two response kinds, and "error" for mcp.tool_response alone. An error of ""
  // becomes null, but a JSON null becomes "tool failed", since just the empty string counts as no
  // error. A bare scalar reaches up to the next comma or bracket, so the space in "null ," goes
  // with it, while a space after a closing quote stays.
  const Case kCases[] = {
      {"always-diagnostic fields",
       R"({"kind":"x","data":{"prompt":"p","raw_stdout":"o","n":1,"output":{"a":[1,"}"]},"result":12})",
       R"({"kind":"x","data":{"prompt":"p","raw_stdout":"o","n":1,"output":{"a":[1,"}"]},"result":12})",
       R"({"kind":"x","data":{"prompt":null,"raw_stdout":null,"n":1,"output":null,"result":null})"},
      {"tool response text and errors", R"({"kind":"mcp.tool_response","data":{"text":"t","error":"boom"}})",
       R"({"kind":"mcp.tool_response","data":{"text":"t","error":"boom"}})",
       R"({"kind":"mcp.tool_response","data":{"text":null,"error":"tool failed"}})"},
      {"empty tool error", R"({"kind":"mcp.tool_response","data":{"error":""}})",
       R"({"kind":"mcp.tool_response","data":{"error":""}})", R"({"kind":"mcp.tool_response","data":{"error":null}})"},
      {"null tool error", R"({"kind":"mcp.tool_response","data":{"error": null ,"x":1}})",
       R"({"kind":"mcp.tool_response","data":{"error": null ,"x":1}})",
       R"({"kind":"mcp.tool_response","data":{"error": "tool failed","x":1}})"},
      {"invoker response text", R"({"kind":"invoker.response","data":{"text":"hi","error":"e"}})",
       R"({"kind":"invoker.response","data":{"text":"hi","error":"e"}})",
       R"({"kind":"invoker.response","data":{"text":null,"error":"e"}})"},
      {"text of other kinds stays", R"({"kind":"turn.end","data":{"text":"hi"}})",
       R"({"kind":"turn.end","data":{"text":"hi"}})", R"({"kind":"turn.end","data":{"text":"hi"}})"},
      {"nested keys are ordinary", R"({"kind":"x","data":{"a":{"b":{"prompt":"deep"}},"l":[{"prompt":1}]}})",
       R"({"kind":"x","data":{"a":{"b":{"prompt":"deep"}},"l":[{"prompt":1}]}})",
       R"({"kind":"x","data":{"a":{"b":{"prompt":"deep"}},"l":[{"prompt":1}]}})"},
      {"top-level diagnostic names are ordinary", R"({"kind":"x","prompt":"keep","data":{}})",
       R"({"kind":"x","prompt":"keep","data":{}})", R"({"kind":"x","prompt":"keep","data":{}})"},
      {"escaped quotes and spacing", "{\"kind\": \"x\", \"data\" : { \"prompt\" :\t\"a\\\"}\\\\\" , \"k\":\"v\"}}",
       "{\"kind\": \"x\", \"data\" : { \"prompt\" :\t\"a\\\"}\\\\\" , \"k\":\"v\"}}",
       "{\"kind\": \"x\", \"data\" : { \"prompt\" :\tnull , \"k\":\"v\"}}"},
      {"escaped key is taken as written", R"({"kind":"x","data":{"pro\u006dpt":"p"}})",
       R"({"kind":"x","data":{"pro\u006dpt":"p"}})", R"({"kind":"x","data":{"pro\u006dpt":"p"}})"},
      {"data that is no object", R"({"kind":"x","data":"prompt"})", R"({"kind":"x","data":"prompt"})",
       R"({"kind":"x","data":"prompt"})"},
      {"kind that is no string", R"({"kind":7,"data":{"text":"t"}})", R"({"kind":7,"data":{"text":"t"}})",
       R"({"kind":7,"data":{"text":"t"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The full column repeats the input in each row, because no value here comes near
    // kKeptDiagnosticLimit; full reading must then give back the bytes as they were, spacing and
    // escapes included.
    EXPECT_EQ(ReadOne(c.line, EventReadMode::kFull), c.full);
    EXPECT_EQ(ReadOne(c.line, EventReadMode::kCompact), c.compact);
  }
}

TEST(ReadEventLineTest, EscapesAcrossBlocksAndPieces) {
  // Strings made of escapes of every kind, long enough for whole 64-byte blocks, read through
  // pieces of many sizes: the closing quote must be found exactly.
  std::mt19937 rng(42);
  // Each token is either plain text or a complete escape, so any sequence of them is a valid
  // string body and the first bare quote is the closing one. The longest token is three
  // backslashes and a quote: the first two pair up and the third escapes the quote. Brackets and
  // commas are there to mislead a scan that has lost track of being inside a string.
  const std::string_view kTokens[] = {"a", "\\\\", "\\\"", "\\n", "}", "{", "[", ",", "\\\\\\\"", " "};
  for (int round = 0; round < 300; ++round) {
    std::string content;
    size_t want = rng() % 400;
    while (content.size() < want) content += kTokens[rng() % std::size(kTokens)];
    // The same content stands in a field that compact mode drops and in one that it copies, so
    // both skipping and copying must find the end at the same byte. A wrong end in the first would
    // spoil everything after it.
    std::string line = R"({"kind":"x","data":{"prompt":")" + content + R"(","keep":")" + content + R"("}})";
    ASSERT_THAT(base::json::Parse(line), IsOk()) << line;
    // Sizes run from 1 to 160 bytes, so a piece may be smaller than one 64-byte block or span more
    // than two.
    size_t buffer = 1 + rng() % 160;
    auto full = ReadAll(line + "\n", EventReadMode::kFull, {}, buffer);
    auto compact = ReadAll(line + "\n", EventReadMode::kCompact, {}, buffer);
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(compact.size(), 1u);
    ASSERT_THAT(full[0], IsOk());
    ASSERT_THAT(compact[0], IsOk());
    EXPECT_EQ(*full[0], line);
    EXPECT_EQ(*compact[0], R"({"kind":"x","data":{"prompt":null,"keep":")" + content + R"("}})");
  }
}

// Every block scanner this processor runs finds the end of a string where the byte-wise one
// does, whatever the escapes and wherever the pieces are cut.
TEST(StringScanTest, BlockScannersAgreeWithTheByteWiseOne) {
  // The entry at index 0 is taken as the byte-wise reference below, so the order of this list
  // matters to the test; the size check guards that access.
  std::vector<internal::StringScanner> scanners = internal::StringScanners();
  ASSERT_GE(scanners.size(), 1u);
  std::mt19937 rng(7);
  // Runs of backslashes as long as a block or longer, so that a run crosses block edges too.
  const std::string kTokens[] = {
      "a", "\\", "\\\\", "\\\"", "\"", "\n", "\\n", std::string(23, 'x'), std::string(64, '\\'), std::string(65, '\\')};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    size_t want = rng() % 600;
    while (text.size() < want) text += kTokens[rng() % std::size(kTokens)];
    // Where the byte-wise scanner stops, reading the text in one piece.
    uint64_t escaped_start = rng() % 2;
    // The scanner updates the flag it is given, so the reference run works on a copy and
    // escaped_start stays unchanged for the scanners compared with it. Starting at 1 in about half
    // the rounds stands for a piece that begins just after an open backslash.
    uint64_t e = escaped_start;
    // A scanner that finds no end returns the end pointer of its range, so expect equals
    // text.size() in that case and an earlier offset otherwise.
    size_t expect = internal::StringScanners()[0].scan(text.data(), text.data() + text.size(), e) - text.data();
    uint64_t expect_after = e;
    for (const internal::StringScanner& s : scanners) {
      SCOPED_TRACE(std::string(s.name) + " " + text);
      // Two pieces cut at a random place: the flag carries the escape across the cut.
      size_t cut = text.empty() ? 0 : rng() % (text.size() + 1);
      uint64_t esc = escaped_start;
      const char* hit = s.scan(text.data(), text.data() + cut, esc);
      // Reaching the end of the first piece means that nothing was found there, so the scan goes
      // on with the same flag. For the text a\"b" cut after the backslash, the first call returns
      // the cut with the flag set, the second skips the quote at offset 2 as escaped and stops at
      // offset 4. Forgetting the flag would give 2.
      if (hit == text.data() + cut) hit = s.scan(text.data() + cut, text.data() + text.size(), esc);
      EXPECT_EQ(static_cast<size_t>(hit - text.data()), expect);
      // The flag is compared only where the scan ran through the whole text, the one case in which
      // a following piece would need it.
      if (expect == text.size()) {
        EXPECT_EQ(esc, expect_after);
      }
    }
  }
}

// The byte-wise line marker marks every quote, backslash and newline, and as ends the stops
// that the string scan finds one string after another; every block marker marks the same.
TEST(StringScanTest, LineMarkersAgreeWithTheStringScan) {
  std::vector<internal::LineMarker> markers = internal::LineMarkers();
  ASSERT_GE(markers.size(), 1u);
  std::mt19937 rng(9);
  const std::string kTokens[] = {
      "a", "\\", "\\\\", "\\\"", "\"", "\\n", std::string(23, 'x'), std::string(64, '\\'), std::string(65, '\\'), "\n"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // One round in ten may exceed 4096 bytes, which is 64 blocks of 64 bytes. Those rounds are
    // even, so the line below gives them the limit of 64, and the limit itself gets tested rather
    // than just the end of the text.
    size_t want = rng() % (round % 10 == 0 ? 4400 : 600);
    // Newlines seldom, so that marking often runs to the end or to its block limit.
    while (text.size() < want) text += kTokens[rng() % (round % 3 == 0 ? 10 : 9)];
    const size_t max_blocks = round % 2 == 0 ? 64 : 1 + rng() % 12;
    // The flag starts at 7 although a finished run leaves 0 or 1, so a marker that never writes it
    // is caught. The word arrays start unset, and the checks below read just the words that the
    // returned block count covers.
    uint64_t plain[64], ends[64], escaped = 7;
    size_t newline = 0;
    const size_t blocks = markers[0].mark(text.data(), text.size(), max_blocks, plain, ends, escaped, newline);
    SCOPED_TRACE(text);
    // Where the marks stop: after the first newline's block, the block limit or the end.
    size_t first_newline = text.find('\n');
    // The division rounds up, since a partly filled last block counts: 65 bytes make 2 blocks, 64
    // make 1 and an empty text makes none. A newline at offset 130 lies in block 2, which limits
    // the count to 130 / 64 + 1 = 3.
    size_t want_blocks = std::min(max_blocks, (text.size() + 63) / 64);
    if (first_newline != std::string::npos) want_blocks = std::min(want_blocks, first_newline / 64 + 1);
    ASSERT_EQ(blocks, want_blocks);
    // The last block may reach past the text: 100 bytes take 2 blocks, or 128 bit positions, of
    // which 100 stand for real bytes.
    const size_t covered = std::min(blocks * 64, text.size());
    // A newline beyond the marked blocks must be reported as if there were none, that is as
    // text.size(). The comparison handles a text without newlines too, because npos is larger than
    // any covered length.
    EXPECT_EQ(newline, first_newline < covered ? first_newline : text.size());
    // Bits count from the lowest one up, in text order: byte 70 is bit 6 of word 1.
    auto bit = [](const uint64_t* words, size_t i) { return (words[i / 64] >> (i % 64)) & 1; };
    std::vector<bool> want_ends(covered, false);
    // The wanted ends are worked out by scanning string after string, each time from the byte
    // after the last stop with no escape open. The scan sees the whole text while the marks may
    // stop earlier, so a stop at or past the covered bytes, which includes "nothing found", ends
    // the walk.
    for (size_t at = 0; at < covered;) {
      uint64_t e = 0;
      const char* hit = internal::StringScanners()[0].scan(text.data() + at, text.data() + text.size(), e);
      size_t stop = static_cast<size_t>(hit - text.data());
      if (stop >= covered) break;
      want_ends[stop] = true;
      at = stop + 1;
    }
    uint64_t want_escaped = 0;
    for (size_t i = 0; i < covered; ++i) {
      char c = text[i];
      ASSERT_EQ(bit(plain, i), c == '"' || c == '\\' || c == '\n') << i;
      ASSERT_EQ(bit(ends, i), want_ends[i]) << i;
      // A backslash opens an escape only if none is open, and whatever follows an open one closes
      // it. After three backslashes in a row the value is 1, after four it is 0. What remains
      // after the last covered byte is the state that the next marking would have to start from.
      want_escaped = want_escaped != 0 ? 0 : c == '\\';
    }
    // Positions after the end of the text must be zero in both words, so that nobody who walks the
    // set bits is led to a byte that is not there.
    for (size_t i = covered; i < blocks * 64; ++i) {
      ASSERT_EQ(bit(plain, i) | bit(ends, i), 0u) << i;
    }
    EXPECT_EQ(escaped, want_escaped);
    // The byte-wise marker is in this list as well and is simply compared with its own first
    // result. Each marker gets fresh output words and the same odd starting flag, so results left
    // by the one before cannot hide a missing write.
    for (const internal::LineMarker& m : markers) {
      SCOPED_TRACE(m.name);
      uint64_t p2[64], e2[64], esc2 = 7;
      size_t nl2 = 0;
      ASSERT_EQ(m.mark(text.data(), text.size(), max_blocks, p2, e2, esc2, nl2), blocks);
      for (size_t k = 0; k < blocks; ++k) {
        EXPECT_EQ(p2[k], plain[k]) << k;
        EXPECT_EQ(e2[k], ends[k]) << k;
      }
      EXPECT_EQ(esc2, escaped);
      EXPECT_EQ(nl2, newline);
    }
  }
}

// Both fields hold more than 2 MiB, above the limit of 1 MiB plus 4096 bytes, yet just
// "raw_stdout" keeps a path. In the raw literal the \n is a backslash and a letter, as it stands
// in the JSON text, so the path ends at that backslash and "more" is left out. Compact mode drops
// the value with its path.
TEST(ReadEventLineTest, OversizedRawStdoutKeepsItsSavedPath) {
  std::string big(2 * 1024 * 1024, 'x');
  std::string line = R"({"kind":"invoker.response","data":{"raw_stdout":")" + big +
                     R"( output savedPath=/tmp/out.txt\nmore","prompt":")" + big + R"("}})" + "\n";
  auto full = ReadAll(line, EventReadMode::kFull, {}, 4096);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_THAT(full[0], IsOk());
  EXPECT_EQ(
      *full[0],
      R"({"kind":"invoker.response","data":{"raw_stdout":"[omitted: oversized diagnostic field] savedPath=/tmp/out.txt","prompt":"[omitted: oversized diagnostic field]"}})");
  auto compact = ReadAll(line, EventReadMode::kCompact, {}, 4096);
  ASSERT_THAT(compact[0], IsOk());
  EXPECT_EQ(*compact[0], R"({"kind":"invoker.response","data":{"raw_stdout":null,"prompt":null}})");
}

TEST(ReadEventLineTest, KeepsValuesUpToTheFullReadingLimit) {
  // The limit counts the quotes: a string of limit-2 characters stays, one more is replaced.
  std::string fits(kKeptDiagnosticLimit - 2, 'a');
  // The tail added to this string contains the word savedPath, but no "/" follows it, so the
  // replacement carries no path.
  std::string over(kKeptDiagnosticLimit - 1, 'a');
  std::string text = R"({"data":{"raw_stdout":")" + fits + "\"}}\n" + R"({"data":{"raw_stdout":")" + over +
                     " savedPath: no path\"}}\n";
  auto lines = ReadAll(text, EventReadMode::kFull, {}, 65536);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0], R"({"data":{"raw_stdout":")" + fits + "\"}}");
  EXPECT_EQ(*lines[1], R"({"data":{"raw_stdout":"[omitted: oversized diagnostic field]"}})");
}

TEST(ReadEventLineTest, FindsSavedPathOnlyNearTheWord) {
  // The padding alone reaches the limit, so with its quotes each value below is oversized, and the
  // tail under test stands at the very end, well within kSavedPathWindow.
  std::string pad(kKeptDiagnosticLimit, 'p');
  struct Case {
    std::string tail;
    std::string want;
  };
  // The distance counts from the byte after the word, so ":" is the first byte, 31 spaces are
  // bytes 2 to 32 and "/" is the 33rd, the last place where it is accepted. With two paths the
  // later one wins. A path ends before a space or a "}", and it is cut at 4096 bytes: the slash
  // and 4095 letters in the last row.
  const Case kCases[] = {
      {"savedPath=/a/b c", " savedPath=/a/b"},
      {"savedPath:" + std::string(31, ' ') + "/far", " savedPath=/far"},  // "/" is the 33rd byte
      {"savedPath:" + std::string(32, ' ') + "/far", ""},                 // "/" is the 34th byte
      {"savedPath=/first savedPath=/second}", " savedPath=/second"},
      {"savedPath=/" + std::string(5000, 'q'), " savedPath=/" + std::string(4095, 'q')},
  };
  for (const Case& c : kCases) {
    std::string line = R"({"data":{"raw_stdout":")" + pad + c.tail + "\"}}";
    auto lines = ReadAll(line, EventReadMode::kFull, {}, 65536);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_THAT(lines[0], IsOk());
    EXPECT_EQ(*lines[0], R"({"data":{"raw_stdout":"[omitted: oversized diagnostic field])" + c.want + "\"}}")
        << c.tail.substr(0, 40);
  }
}

TEST(ReadEventLineTest, FiltersOnTopLevelKeysBeforeData) {
  const std::string text = R"({"kind":"a","turn_id":"t2","data":{"x":"one"}})"
                           "\n"
                           R"({"kind":"b","data":{"x":"two"}})"
                           "\n"
                           R"({"kind":"c","turn_id":7,"data":{}})"
                           "\n"
                           R"({"kind":"d","turn_id":"t1","data":{"prompt":"p"}})"
                           "\n"
                           // A head only the parser reads, then plain ones: each line is
                           // decided by its own head.
                           R"({"kind":"e","turn_id":"\u00741","data":{"x":"five"}})"
                           "\n"
                           R"({"kind":"f","turn_id":"t2","data":{"x":"six"}})"
                           "\n"
                           R"({"kind":"mcp.tool_respons\u0065","turn_id":"t1","data":{"text":"t"}})"
                           "\n"
                           R"({"kind":"g","turn_id":"t1","data":{"text":"t"}})"
                           "\n";
  // The filtered pass also carries an empty wanted value for "stream", a key that none of the
  // lines has; it must not reject anything.
  for (EventFilter filter : {EventFilter{{"turn_id", "t1"}, {"stream", ""}}, EventFilter{}}) {
    SCOPED_TRACE(filter.size());
    auto lines = ReadAll(text, EventReadMode::kCompact, filter);
    // Rejected lines still count: they come back as empty strings with no error, so both passes
    // give eight results.
    ASSERT_EQ(lines.size(), 8u);
    for (const auto& line : lines) ASSERT_THAT(line, IsOk());
    const bool filtered = !filter.empty();
    EXPECT_EQ(*lines[0], filtered ? "" : R"({"kind":"a","turn_id":"t2","data":{"x":"one"}})");
    EXPECT_EQ(*lines[1], R"({"kind":"b","data":{"x":"two"}})");
    EXPECT_EQ(*lines[2], R"({"kind":"c","turn_id":7,"data":{}})");
    EXPECT_EQ(*lines[3], R"({"kind":"d","turn_id":"t1","data":{"prompt":null}})");
    EXPECT_EQ(*lines[4], R"({"kind":"e","turn_id":"\u00741","data":{"x":"five"}})");
    EXPECT_EQ(*lines[5], filtered ? "" : R"({"kind":"f","turn_id":"t2","data":{"x":"six"}})");
    EXPECT_EQ(*lines[6], R"({"kind":"mcp.tool_respons\u0065","turn_id":"t1","data":{"text":null}})");
    EXPECT_EQ(*lines[7], R"({"kind":"g","turn_id":"t1","data":{"text":"t"}})");
  }
}

// The kind and the filter keys are read from the head as a JSON parser decodes it: escapes,
// the last of repeated names, values that are no strings, a head that is no valid JSON.
TEST(ReadEventLineTest, DecidesKindAndFilterAsTheHeadParses) {
  struct Case {
    std::string_view name;
    std::string head;       // the line up to its "data" value
    std::string_view want;  // "" rejected by the filter, "null" text dropped, "t" text kept
  };
  const std::string kTool = R"("kind":"mcp.tool_response")";
  // A filter looks at the final value of a key: "t2" followed by the number -1.5e3 leaves no
  // string to compare, so the line is kept. A head that is no valid JSON decides nothing, so such
  // a line is neither rejected for "t2" nor loses its "text" in spite of the tool kind. Members
  // inside "meta" do not count as top-level ones.
  const Case kCases[] = {
      {"plain", "{" + kTool + R"(,"turn_id":"t1","data":)", "null"},
      {"other turn", "{" + kTool + R"(,"turn_id":"t2","data":)", ""},
      {"no turn", "{" + kTool + R"(,"data":)", "null"},
      {"escaped kind", R"({"kind":"mcp.tool_respons\u0065","data":)", "null"},
      {"escaped key", "{" + kTool + R"(,"turn\u005fid":"t2","data":)", ""},
      {"escaped turn", "{" + kTool + R"(,"turn_id":"\u00741","data":)", "null"},
      {"last kind wins", R"({"kind":"mcp.tool_response","kind":"x","data":)", "t"},
      {"last turn wins", "{" + kTool + R"(,"turn_id":"t2","turn_id":"t1","data":)", "null"},
      {"last turn wins, rejected", "{" + kTool + R"(,"turn_id":"t1","turn_id":"t2","data":)", ""},
      {"turn that is no string", "{" + kTool + R"(,"turn_id":7,"data":)", "null"},
      {"turn that is null", "{" + kTool + R"(,"turn_id":null,"data":)", "null"},
      {"turn string hidden by a later number", "{" + kTool + R"(,"turn_id":"t2","turn_id":-1.5e3,"data":)", "null"},
      {"nested member before data", R"({"meta":{"turn_id":"t2"},)" + kTool + R"(,"data":)", "null"},
      {"array member before data", R"({"tags":["a",1],)" + kTool + R"(,"turn_id":"t2","data":)", ""},
      {"spacing", "{ \"kind\" : \"mcp.tool_response\" ,\r\t\"turn_id\":\"t1\" , \"data\" : ", "null"},
      {"non-ASCII turn", "{" + kTool + ",\"turn_id\":\"t\xc3\xa4\",\"data\":", ""},
      {"invalid UTF-8 decodes to a replacement", "{" + kTool + ",\"turn_id\":\"t1\xff\",\"data\":", ""},
      {"invalid number: no JSON, nothing decided", "{\"ts\":01," + kTool + R"(,"turn_id":"t2","data":)", "t"},
      {"bad literal: nothing decided", "{\"ok\":tru," + kTool + R"(,"turn_id":"t2","data":)", "t"},
      {"control byte in a string: nothing decided", "{" + kTool + ",\"turn_id\":\"t\x01\",\"data\":", "t"},
      {"data twice: the last head decides", "{\"data\":1," + kTool + R"(,"turn_id":"t1","data":)", "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string line = c.head + R"({"text":"t"}})";
    // With 7 bytes the head is cut many times over; with 4096 the whole line is in the buffer at
    // once.
    for (size_t buffer : {size_t{7}, size_t{4096}}) {
      auto lines = ReadAll(line + "\n", EventReadMode::kCompact, {{"turn_id", "t1"}}, buffer);
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_THAT(lines[0], IsOk());
      // The head is expected back exactly as written. Decoding serves the decision alone, so
      // escapes, repeated keys and invalid bytes remain in the output.
      std::string want = c.want.empty() ? "" : c.head + R"({"text":)" + (c.want == "t" ? "\"t\"" : "null") + "}}";
      EXPECT_EQ(*lines[0], want);
    }
  }
  // Values of any script are compared as the parser decodes them: a byte that starts no UTF-8
  // sequence becomes U+FFFD, a whole sequence stays as it is.
  const std::string kReplacement = "\xef\xbf\xbd";
  const EventFilter kOdd = {{"turn_id", "t" + kReplacement}};
  for (std::string_view turn : {"t\xff", "t\xef\xbf\xbd", "t\xed\xa0\x80", "t\xe6", "t\xe6\x96", "t\xc3\xa4", "t1",
                                "ファイルサーバーの設定t\xff"}) {
    const std::string head =
        "{" + kTool + ",\"stream\":\"日本語 😀\",\"turn_id\":\"" + std::string(turn) + "\",\"data\":";
    SCOPED_TRACE(head);
    base::Result<base::json::Value> parsed = base::json::Parse(head + "null}");
    ASSERT_THAT(parsed, IsOk());
    // The parser supplies the expectation, so the test need not spell out how many replacement
    // characters a broken sequence turns into. The byte ff after "t" becomes one U+FFFD and
    // matches the filter, while the valid pair c3 a4 stays a letter and does not.
    const bool keep = parsed->Find("turn_id")->as_string() == "t" + kReplacement;
    for (size_t buffer : {size_t{7}, size_t{4096}}) {
      auto lines = ReadAll(head + R"({"text":"t"}})" + "\n", EventReadMode::kCompact, kOdd, buffer);
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_THAT(lines[0], IsOk());
      EXPECT_EQ(*lines[0], keep ? head + R"({"text":null}})" : "");
    }
  }
  // Without a filter the kind still decides, escapes and all.
  for (std::string_view kind : {R"("mcp.tool_response")", R"("mcp.tool_respons\u0065")", R"("invoker.response")"}) {
    SCOPED_TRACE(kind);
    std::string head = R"({"turn_id":"t2","kind":)" + std::string(kind) + R"(,"data":)";
    EXPECT_EQ(ReadOne(head + R"({"text":"t"}})", EventReadMode::kCompact), head + R"({"text":null}})");
  }
  // Without a filter the kind is taken from the scan where the head allows it; it must decide
  // as the parsed head does, whatever the buffer cuts.
  std::vector<std::string> heads;
  for (const Case& c : kCases) heads.push_back(c.head);
  // These heads tempt a quick scan into a wrong answer: kinds one letter too long or too short, a
  // kind inside a nested object, a later number or object that hides an earlier kind, and the
  // right word under another key. The broken escapes and the number 01 matter because one bad
  // member anywhere makes the whole head undecidable, even where the kind itself reads well.
  for (std::string_view head : {
           R"({"kind":"x","kind":"invoker.response","data":)",
           R"({"kind":"invoker.response","kind":7,"data":)",
           R"({"kind":"invoker.response","kind":{"kind":"x"},"data":)",
           R"({"kind":{"kind":"mcp.tool_response"},"data":)",
           R"({"meta":{"kind":"invoker.response"},"data":)",
           R"({"kind":"invoker.responses","data":)",
           R"({"kind":"invoker.respons","data":)",
           R"({"kind":"a-much-longer-kind-that-runs-past-sixteen-bytes","x":"invoker.response","data":)",
           R"({"k\u0069nd":"mcp.tool_response","data":)",
           R"({"kind":"mcp.tool_response","note":"a \"quoted\" word","data":)",
           "{\"kind\":\"invoker.response\xff\",\"data\":",
           // Text in the head's values: words of any script and escapes, valid or not.
           R"({"kind":"mcp.tool_response","stream":"Ада \"notes\" \\ \t\n","data":)",
           "{\"stream\":\"日本語 😀 ✓\",\"kind\":\"invoker.response\",\"data\":",
           R"({"kind":"invoker.response","stream":"\/ \b \f \r \u00e9 \ud83d\ude00","data":)",
           R"({"kind":"invoker.response","stream":"lone \ud83d\n and \udc00","data":)",
           R"({"kind":"invoker.response","stream":"ends in \\","x":"\\\"","data":)",
           "{\"kind\":\"invoker.response\",\"stream\":\"del \x7f\",\"data\":",
           R"({"kind":"invoker.response","stream":"bad \x escape","data":)",
           R"({"kind":"invoker.response","stream":"short \u12","data":)",
           R"({"kind":"invoker.response","stream":"\ud83d\u12zz pair","data":)",
           R"({"kind":"invoker.response","stream":"\ud83d\uzz pair","data":)",
           R"({"kind":"invoker.response","stream":"\ud83d","x":"\u","data":)",
           "{\"kind\":\"invoker.response\",\"stream\":\"raw \t tab\",\"data\":",
           R"({"kind":"invoker.response","stream":"\"","kind":"mcp.tool_respons\u0065","data":)",
           R"({"kind":"mcp.tool_response","kind":"x\"y","data":)",
           R"({"a":1,"b":2,"c":3,"d":4,"e":01,"kind":"invoker.response","s":"\"","data":)",
       }) {
    heads.emplace_back(head);
  }
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    // Adding null and a brace turns the head into a whole document that the parser can judge. If
    // it does not parse, drop stays false and the text is expected to survive.
    base::Result<base::json::Value> parsed = base::json::Parse(head + "null}");
    bool drop = false;
    if (parsed.ok() && parsed->is_object()) {
      const base::json::Value* kind = parsed->Find("kind");
      drop = kind != nullptr && kind->is_string() &&
             (kind->as_string() == "invoker.response" || kind->as_string() == "mcp.tool_response");
    }
    std::string want = head + R"({"text":)" + (drop ? "null" : "\"t\"") + "}}";
    for (size_t buffer : {size_t{7}, size_t{16}, size_t{4096}}) {
      auto lines = ReadAll(head + R"({"text":"t"}})" + "\n", EventReadMode::kCompact, {}, buffer);
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_THAT(lines[0], IsOk());
      EXPECT_EQ(*lines[0], want) << "buffer " << buffer;
    }
  }
}

// EventLineReader needs its filter to outlive it, and the comparison below takes the filter's
// address. A static object serves both, where a temporary would be gone too early.
const EventFilter& NoFilterForTest() {
  static const EventFilter none;
  return none;
}

// Every line of `text` through one reader, as "ok:<line>" or "error:<message>" with the raw
// size of each.
std::vector<std::string> Outcomes(std::string_view text, EventReadMode mode, const EventFilter& filter, size_t buffer,
                                  bool bytewise) {
  bufio::MemorySource source(text);
  bufio::Reader reader(source, buffer);
  // The reader can be neither copied nor assigned, so the one chosen at run time is held by
  // pointer. The tag argument selects the byte-by-byte reading that the default one is measured
  // against.
  std::unique_ptr<EventLineReader> events =
      bytewise ? std::make_unique<EventLineReader>(reader, mode, filter, internal::ByteWise{})
               : std::make_unique<EventLineReader>(reader, mode, filter);
  std::vector<std::string> out;
  for (;;) {
    base::Result<std::string> line = events->Next();
    if (!line.ok() && base::Is(line.error(), base::kErrEOF)) break;
    // Errors become entries just like lines, and each carries its raw size, so one comparison of
    // two vectors covers content, error text, line count and measured length. The size is taken
    // right after Next because the following call replaces it.
    out.push_back((line.ok() ? "ok:" + *line : "error:" + line.error().Message()) + " raw " +
                  std::to_string(events->raw_size()));
  }
  return out;
}

TEST(ReadEventLineTest, TakesTheUsualHeadAsTheByteLoopDoes) {
  // Heads in the form the log writes, which are taken whole, and near misses, which are not;
  // then the same lines with bytes that matter to the scan dropped in at random places.
  const std::vector<std::string> kLines = {
      R"({"ts":1741046400000,"id":"ev-a","kind":"agent.message","turn_id":"t1","data":{"text":"hi \"x\"\n"}})",
      R"({"ts":1,"id":"ev-b","kind":"invoker.response","turn_id":"t1","data":{"text":"a","raw_stdout":"b","n":2}})",
      R"({"ts":1,"kind":"mcp.tool_response","turn_id":"t2","data":{"error":"boom","text":"x","result":{"a":[1]}}})",
      R"({"ts":1,"kind":"mcp.tool_response","data":{"error":"","text":null}})",
      R"({"kind":"invoker.response","kind":7,"data":{"text":"t"}})",
      R"({"kind":7,"kind":"invoker.response","data":{"text":"t"}})",
      R"({"kind":"x","turn_id":"t1","turn_id":"t2","data":{"prompt":"p"}})",
      R"({"":1,"ok":true,"n":-1.5e3,"z":null,"kind":"agent.tool_result","data":{"output":"o"}})",
      R"({"a-key-longer-than-sixteen-bytes":"a-value-longer-than-sixteen-bytes","data":{"output":"o"}})",
      "{\"kind\":\"invoker.response\",\"turn_id\":\"t\xc3\xa4\",\"data\":{\"text\":\"t\"}}",
      R"({"kind":"mcp.tool_respons\u0065","data":{"text":"t"}})",
      R"({"kind":"mcp.tool_response","note":"a \"quoted\" word","data":{"text":"t"}})",
      R"({ "kind":"invoker.response","data":{"text":"t"}})",
      R"({"kind" :"invoker.response","data":{"text":"t"}})",
      R"({"meta":{"turn_id":"t2"},"kind":"invoker.response","data":{"text":"t"}})",
      R"({"n":1[2,{"kind":"invoker.response"}],"kind":"x","data":{"text":"t"}})",
      R"({"n":1[,"kind":"invoker.response","data":{"text":"t"}})",
      R"({"n":1],"kind":"invoker.response","data":{"text":"t"}})",
      R"({"kind":"invoker.response","data" : {"text":"t"}})",
      R"({"kind":"invoker.response","data":"flat"})",
      R"({"kind":"invoker.response","data":{"text":"t"},"data":{"text":"u"}})",
      R"({"kind":"invoker.response","turn_id":"t1"})",
      R"({"kind":"invoker.response","data":)",
      R"({"kind":"invoker.response","turn_id":"t1)",
      R"({"kind":"x",tru,"data":{}})",
      R"({"data":{"prompt":12}})",
      // Members of "data", taken while they have the usual form.
      R"({"kind":"agent.tool_result","data":{"id":"x","name":"Read","output":"o","after":1}})",
      R"({"kind":"mcp.tool_response","data":{"tool":"t","error":"e","text":"x","n":2}})",
      R"({"kind":"invoker.response","data":{"model":"m","text":"t","raw_stdout":"r","n":1.5,"ok":false}})",
      R"({"kind":"x","data":{"a":"b","c":{"output":"nested"},"output":"o"}})",
      R"({"kind":"x","data":{"a":["output"],"output":"o"}})",
      R"({"kind":"x","data":{"a ":"b","output":"o"}})",
      R"({"kind":"x","data":{"a":"b" ,"output":"o"}})",
      R"({"kind":"x","data":{"a" :"b","output":"o"}})",
      R"({"kind":"x","data":{"a":"with "escapes" and \ back\","output":"o"}})",
      R"({"kind":"x","data":{"a":1},"b":{"output":"o"}})",
      R"({"kind":"x","data":{"a":1},"data":{"output":"o"}})",
      R"({"kind":"x","data":{}})",
      R"({"kind":"x","data":{"a":tru],"output":"o"}})",
      R"({"kind":"x","data":{"a":"b","output":"o"})",
      // Whole lines, and what may follow the line's "}".
      "{\"ts\":1,\"kind\":\"x\",\"data\":{\"text\":\"a\",\"output\":\"b\"}}\r",
      "{\"kind\":\"x\",\"data\":{\"output\":\"b\"}}\r\r",
      R"({"kind":"x","data":{"a":1}} )",
      R"({"kind":"x","data":{"a":1}}})",
      R"({"kind":"x","data":{"a":1}}"")",
      R"({"kind":"x","data":{"a":1}}")",
      R"({"kind":"x","data":{"a":"b" "output":"o"}})",
      R"({"kind":"x","data":{"text":"a\\","output":"b\\\"c","n":12345678901234567890123}})",
      R"({"kind":"x","data":{"output":"1","prompt":"2","result":"3","output":"4","prompt":"5","result":"6","output":"7","prompt":"8","result":"9"}})",
      R"({"kind":"mcp.tool_response","data":{"error":"","text":"t","error":"e","error":"\"\""}})",
      // Objects and arrays as the values of "data" members, diagnostic ones too.
      R"({"kind":"mcp.tool_response","data":{"error":{"code":1},"input":{"a":[1,{"b":"}\""}]},"result":[],"n":1}})",
      R"({"kind":"invoker.response","data":{"usage":{"in":1,"out":2},"raw_stdout":["a",{"b":"]"}],"text":{}}})",
      R"({"kind":"x","data":{"a":{"b":1],"output":"o"}})",
      R"({"kind":"x","data":{"a":[{"b":1}}],"output":"o"}})",
      R"({"kind":"x","data":{"output":{"b":1}  ,"c":2}})",
      R"({"kind":"x","data":{"output":{"b":"1}})",
      R"({"kind":"x","data":{"a":{"b":1})",
  };
  const EventFilter kTurn = {{"turn_id", "t1"}};
  std::mt19937 rng(5);
  static constexpr char kBytes[] = {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', '\n', '\r', 'a', '1'};
  std::vector<std::string> texts;
  std::string all;
  for (const std::string& line : kLines) {
    texts.push_back(line + "\n");
    // All lines are also joined into one text, so that a broken line is followed by a sound one in
    // the same reader and anything carried over between them shows.
    all += line + "\n";
  }
  texts.push_back(all);
  texts.push_back(kLines[0]);  // a last line without its newline
  // Lines longer than the marks reach, with runs of backslashes around where they stop.
  for (size_t size : {4000, 4090, 4093, 4094, 4095, 4096, 4097, 4200}) {
    std::string text(size, 'x');
    // A backslash every 37 bytes, each followed by an ordinary letter, gives the scan escapes
    // throughout. They are not valid JSON escapes, which does not matter here, as the two readings
    // are compared with each other and not with a parser.
    for (size_t i = 0; i < size; i += 37) text[i] = '\\';
    // The pattern puts two backslashes between quotes. The quote at 4086 follows the single
    // backslash at 4085 and is escaped, but the one at 4089 follows the pair 4087 and 4088 and
    // ends the string. From size 4090 on, the string therefore closes early and both readings must
    // treat the leftover bytes alike.
    for (size_t i = 4085; i < std::min<size_t>(size, 4100); ++i) text[i] = (i % 3 == 0) ? '"' : '\\';
    // An even run before the closing quote, so that the string ends there.
    text += "\\\\";
    texts.push_back(R"({"ts":1,"kind":"x","data":{"output":")" + text + R"(","text":")" + text + "\"}}\n" + kLines[0] +
                    "\n");
  }
  for (int i = 0; i < 600; ++i) {
    std::string line = kLines[rng() % kLines.size()];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
      line.insert(rng() % (line.size() + 1), 1, kBytes[rng() % std::size(kBytes)]);
    // An inserted newline may split the line in two, and an inserted quote may leave a string
    // open. The ordinary line added after it shows whether both readings find the next start in
    // the same place.
    texts.push_back(line + "\n" + kLines[0] + "\n");
  }
  for (const std::string& text : texts) {
    for (EventReadMode mode : {EventReadMode::kCompact, EventReadMode::kFull}) {
      for (const EventFilter* filter : {&NoFilterForTest(), &kTurn}) {
        for (size_t buffer : {size_t{16}, size_t{61}, size_t{4096}, size_t{1} << 16}) {
          // The same text is read twice from the start, and the results are compared as whole
          // vectors for each pairing of mode, filter and buffer. The first difference ends the
          // test and prints its input, which keeps the output readable with several hundred texts.
          ASSERT_EQ(Outcomes(text, mode, *filter, buffer, false), Outcomes(text, mode, *filter, buffer, true))
              << text << " mode " << static_cast<int>(mode) << " filter " << filter->size() << " buffer " << buffer;
        }
      }
    }
  }
}

// Text as users of many languages write it: words of several scripts, some with an escape
// inside them (between whole characters), five to a few thousand to a string.
std::string MixedWords(size_t words, std::mt19937& rng) {
  // Some of the words hold brackets, commas and colons, which mean nothing inside a string and
  // must not be taken for structure.
  static const std::string_view kWords[] = {
      "the",  "a",    "Straße", "déjà", "файл",     "ошибка", "αρχείο", "文件", "服务器", "ファイル", "파일", "ملف",
      "קובץ", "सर्वर", "ไฟล์",    "😀",    "👍🏽", "→",      "42",     "{x}",  "[1,2]",  ":",        ","};
  static const std::string_view kEscapes[] = {R"(\\)", R"(\")", R"(\t)", R"(\n)", R"(\u00e9)", R"(\ud83d\ude00)"};
  std::string out;
  for (size_t w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    std::string_view word = kWords[rng() % std::size(kWords)];
    // About two words in three are added as they are; the others get one or more escapes at the
    // start, at the end or between two characters.
    if (rng() % 3 != 0) {
      out += word;
      continue;
    }
    std::vector<size_t> cuts;  // character boundaries, both ends included
    for (size_t i = 0; i <= word.size(); ++i) {
      // In UTF-8 a byte whose top two bits are 10 continues a character, and any other byte begins
      // one. The arrow takes three bytes, so its cuts are 0 and 3; an escape placed at 1 or 2
      // would break it into invalid bytes.
      if (i == word.size() || (static_cast<unsigned char>(word[i]) & 0xc0) != 0x80) cuts.push_back(i);
    }
    size_t at = cuts[rng() % cuts.size()];
    out += word.substr(0, at);
    // Runs of escapes now and then, so that backslash runs meet block and buffer edges.
    for (int k = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 40) : 1; k > 0; --k)
      out += kEscapes[rng() % std::size(kEscapes)];
    out += word.substr(at);
  }
  return out;
}

// Lines of the kinds a day writes, with such text in their strings (the head's too), and what
// each reading must give: the line as written with its diagnostic values replaced, worked out
// member by member as the line is made, without the reader's scan.
struct MixedDay {
  std::string text;
  std::vector<std::string> full, compact;
};

MixedDay MakeMixedDay(uint32_t seed, size_t lines) {
  // Equal seeds and line counts give equal days, so a failure can be repeated from the seed in the
  // trace.
  std::mt19937 rng(seed);
  static const std::string_view kKinds[] = {"agent.message",    "agent.tool_result", "invoker.request",
                                            "invoker.response", "mcp.tool_request",  "mcp.tool_response"};
  static const std::string_view kKeys[] = {"text",        "error",        "output",      "prompt",        "result",
                                           "model",       "name",         "raw_stdout",  "system_prompt", "raw_stderr",
                                           "agent_reply", "user_message", "raw_response"};
  MixedDay day;
  for (size_t l = 0; l < lines; ++l) {
    const std::string_view kind = kKinds[rng() % std::size(kKinds)];
    const bool response = kind == "invoker.response" || kind == "mcp.tool_response";
    std::string head = "{\"ts\":" + std::to_string(1741046400000 + l) + ",\"id\":\"ev-" + std::to_string(l) +
                       "\",\"kind\":\"" + std::string(kind) + "\"";
    if (rng() % 2 == 0) head += ",\"stream\":\"" + MixedWords(1 + rng() % 3, rng) + "\"";
    head += ",\"turn_id\":\"trn-" + std::to_string(l / 7) + "\",\"data\":{";
    std::string full = head, compact = head;
    // Most strings are short; one line in ten is longer than the marks and most buffers.
    const size_t most = l % 10 == 0 ? 3000 : 300;
    const size_t members = 1 + rng() % 4;
    for (size_t m = 0; m < members; ++m) {
      // Keys are drawn independently, so one line may hold the same key twice. Each occurrence is
      // judged and replaced by itself.
      const std::string_view key = kKeys[rng() % std::size(kKeys)];
      std::string member = (m > 0 ? ",\"" : "\"") + std::string(key) + "\":";
      full += member;
      // The key goes into both expected lines, because compact reading replaces a value and never
      // removes its member.
      compact += member;
      std::string value;
      // Half of the draws fall to the default branch, so long mixed strings are the most frequent
      // values, followed by numbers, empty strings and objects in equal shares.
      switch (rng() % 6) {
        case 0:
          value = std::to_string(rng() % 100000);
          break;
        case 1:
          value = "\"\"";
          break;
        case 2:  // a nested object: its keys are no diagnostic ones
          value = "{\"prompt\":\"" + MixedWords(1 + rng() % 20, rng) + "\",\"n\":[1,\"]\"]}";
          break;
        default:
          value = "\"" + MixedWords(5 + rng() % most, rng) + "\"";
          break;
      }
      // The full line takes the value unchanged, which is right only while values stay below
      // kKeptDiagnosticLimit; keep that in mind when raising the word counts.
      full += value;
      // Of the names in kKeys these four are the ones not replaced under every kind. A new key
      // that depends on the kind, or is an ordinary one, has to be listed here, or the expected
      // compact line will wrongly hold null.
      const bool always = key != "text" && key != "error" && key != "model" && key != "name";
      const bool diagnostic =
          always || (response && (key == "text" || (key == "error" && kind == "mcp.tool_response")));
      if (!diagnostic) {
        compact += value;
      } else if (key == "error") {
        // The comparison is with the two quotes as written, so a number or an object as the error
        // also yields "tool failed".
        compact += value == "\"\"" ? "null" : "\"tool failed\"";
      } else {
        compact += "null";
      }
    }
    // A "\r" before the newline stays with the line.
    const std::string_view end = rng() % 8 == 0 ? "}}\r" : "}}";
    full += end;
    compact += end;
    day.text += full + "\n";
    day.full.push_back(full);
    day.compact.push_back(compact);
  }
  return day;
}

TEST(ReadEventLineTest, ReadsTextOfAnyScriptAndEscapesAsWritten) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const MixedDay day = MakeMixedDay(seed, 300);
    std::mt19937 rng(seed);
    // Buffers that cut lines, strings and escape runs anywhere, and ones that hold many lines.
    for (size_t buffer : {size_t{1} + rng() % 300, size_t{4096} + rng() % 64, size_t{1} << 16}) {
      for (EventReadMode mode : {EventReadMode::kCompact, EventReadMode::kFull}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " buffer " + std::to_string(buffer) + " mode " +
                     std::to_string(static_cast<int>(mode)));
        const std::vector<std::string>& want = mode == EventReadMode::kCompact ? day.compact : day.full;
        // ReadAll has already compared file and memory reading with each other; the checks below
        // compare that common result with lines made without any reader. No filter is given, so an
        // empty result would be wrong here.
        auto lines = ReadAll(day.text, mode, {}, buffer);
        ASSERT_EQ(lines.size(), want.size());
        for (size_t i = 0; i < lines.size(); ++i) {
          ASSERT_THAT(lines[i], IsOk()) << i;
          ASSERT_EQ(*lines[i], want[i]) << i;
        }
        // The byte loop reads them alike, raw sizes and all.
        ASSERT_EQ(Outcomes(day.text, mode, NoFilterForTest(), buffer, false),
                  Outcomes(day.text, mode, NoFilterForTest(), buffer, true));
      }
    }
  }
}

TEST(ReadEventLineTest, ReportsBrokenLinesAndMovesOn) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> want;  // "!" marks a malformed line
  };
  // A newline outside strings and nested values simply ends the record, even with brackets still
  // open: the last row returns its unclosed line with the 12 replaced. Inside a string or a
  // diagnostic object the newline makes the record malformed, and so does the end of the input
  // after a diagnostic number. An empty line succeeds with an empty string, the same result that a
  // rejected line gives.
  const Case kCases[] = {
      {"cut inside a string at the end", R"({"kind":"x","data":{"a":"b)", {"!"}},
      {"newline inside a string", "{\"kind\":\"x\n{\"n\":1}\n", {"!", "{\"n\":1}"}},
      {"newline inside a diagnostic object", "{\"data\":{\"prompt\":{\"a\":1\n{}\n", {"!", "{}"}},
      {"end of input inside a diagnostic number", R"({"data":{"prompt":12)", {"!"}},
      {"last line without newline", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"empty line", "\n{}\n", {"", "{}"}},
      {"diagnostic scalar ends the line", "{\"data\":{\"prompt\":12\n{}\n", {"{\"data\":{\"prompt\":null", "{}"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lines = ReadAll(c.text, EventReadMode::kCompact);
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.want[i] == "!") {
        EXPECT_THAT(lines[i], ErrorIs(&kErrMalformedEventRecord));
      } else {
        ASSERT_THAT(lines[i], IsOk());
        EXPECT_EQ(*lines[i], c.want[i]);
      }
    }
  }
}

TEST(ReadEventLineTest, CapsTheOutputInBothModes) {
  // One MiB above kEventLineCap, so a single copied field is enough to pass the cap.
  std::string huge(17 * 1024 * 1024, 'z');
  // A 17 MiB ordinary field is too much for either mode; a 17 MiB diagnostic one is dropped.
  std::string text = R"({"kind":"x","note":")" + huge + R"(","data":{}})" + "\n" + R"({"kind":"x","data":{"output":")" +
                     huge + R"("}})" + "\n" + "{\"next\":1}\n";
  for (EventReadMode mode : {EventReadMode::kFull, EventReadMode::kCompact}) {
    auto lines = ReadAll(text, mode, {}, 65536);
    ASSERT_EQ(lines.size(), 3u);
    // The error must not end the reading: two more lines are expected, which means that the rest
    // of the oversized one was skipped up to its newline.
    EXPECT_THAT(lines[0], ErrorIs(&kErrEventRecordTooLarge));
    ASSERT_THAT(lines[1], IsOk());
    EXPECT_EQ(*lines[1], mode == EventReadMode::kFull
                             ? R"({"kind":"x","data":{"output":"[omitted: oversized diagnostic field]"}})"
                             : R"({"kind":"x","data":{"output":null}})");
    EXPECT_EQ(*lines[2], "{\"next\":1}");
  }
}

TEST(ReadEventLineTest, ReturnsReadErrors) {
  base::testing::TempDir dir;
  // A folder can be opened for reading, but reading from it fails, which gives a real read error
  // without a made-up source. The line is read by one direct call and not through ReadAll, whose
  // loop ends only at the end of the input.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bufio::FdSource folder(fd, "folder");
  bufio::Reader reader(folder, 64);
  EXPECT_THAT(ReadEventLineFiltered(reader, EventReadMode::kFull),
              base::testing::ErrorText("read folder: is a directory"));
  ::close(fd);
}

// Writes one event line whose "raw_stdout" is `size` bytes long into a pipe, never holding it.
class HugeLineWriter {
 public:
  explicit HugeLineWriter(size_t size) {
    EXPECT_EQ(::pipe(fds_), 0);
    // A pipe holds far less than the line, so a write waits until the other end has read. The
    // writing therefore needs a thread of its own; done in the test's thread before reading, it
    // would block for good.
    thread_ = std::thread([this, size] {
      WriteAll(R"({"kind":"invoker.response","data":{"raw_stdout":")");
      // One block of 1 MiB is sent again and again, so the writer adds little to the memory that
      // the test measures.
      std::string block(1 << 20, 'r');
      for (size_t left = size; left > 0;) {
        size_t n = std::min(left, block.size());
        WriteAll(std::string_view(block).substr(0, n));
        left -= n;
      }
      // The path stands after all the filler, so full reading can report it only by keeping the
      // last part of the value while it discards the rest. The member after it shows that reading
      // resumes properly behind the field.
      WriteAll(" savedPath=/x/y\",\"n\":1}}\n");
      ::close(fds_[1]);
    });
  }
  ~HugeLineWriter() {
    // The thread uses this object's descriptors, so it must finish before they go away. The join
    // waits for the last write, which means that the line has to be read to its end before the
    // writer is destroyed.
    thread_.join();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }

 private:
  void WriteAll(std::string_view s) {
    while (!s.empty()) {
      // A write may take fewer bytes than it was offered, so the loop drops what was accepted and
      // offers the remainder.
      ssize_t n = ::write(fds_[1], s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(n);
    }
  }
  // As pipe() fills them, index 0 is the reading end and index 1 the writing end.
  int fds_[2];
  std::thread thread_;
};

// The peak of the whole process up to now, which Linux reports in KiB. It never goes down, so the
// difference of two calls is the growth of the peak between them.
long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ReadEventLineTest, HugeFieldsReadInBoundedMemory) {
  // 512 MiB is eight times the growth of 64 MiB allowed at the end, so a reader that held the
  // field even once would exceed the bound clearly.
  constexpr size_t kSize = 512u * 1024 * 1024;
  long before = MaxRssKiB();
  for (EventReadMode mode : {EventReadMode::kCompact, EventReadMode::kFull}) {
    // Each mode gets a new pipe and thread, because the line can be read from a pipe only once.
    HugeLineWriter writer(kSize);
    bufio::FdSource pipe(writer.read_fd(), "pipe");
    bufio::Reader reader(pipe, 1 << 20);
    auto line = ReadEventLineFiltered(reader, mode);
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(
        *line,
        mode == EventReadMode::kCompact
            ? R"({"kind":"invoker.response","data":{"raw_stdout":null,"n":1}})"
            : R"({"kind":"invoker.response","data":{"raw_stdout":"[omitted: oversized diagnostic field] savedPath=/x/y","n":1}})");
  }
  // Well under the field's size: the kept prefix, the tail ring and the buffers.
  EXPECT_LT(MaxRssKiB() - before, 64 * 1024);
}

}  // namespace
}  // namespace platform::eventfiles
