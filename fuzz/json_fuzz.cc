// The strict JSON reader and the record-file and JSON-lines readers built on it: no crash,
// no hang, and what is accepted writes back stably.

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/filestore/filestore.h"

namespace {

struct Inner {
  bool on = false;
};
TW_JSON_FIELDS(Inner, base::json::Field("on", &Inner::on))

struct Rec {
  std::string name;
  int64_t n = 0;
  double score = 0;
  Inner inner;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
};
// Between them the fields cover a string, an integer, a double, a nested object, an array and a
// map, so decoding meets each shape.
TW_JSON_FIELDS(Rec, base::json::Field("name", &Rec::name), base::json::Field("n", &Rec::n),
               base::json::Field("score", &Rec::score), base::json::Field("inner", &Rec::inner),
               base::json::Field("tags", &Rec::tags), base::json::Field("counts", &Rec::counts))

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

void CheckRoundTrip(const base::json::Value& v) {
  // Spacing in the input need not survive the first write, so the check compares the first written
  // text with the second, not with the input.
  base::Result<std::string> once = base::json::Marshal(v);
  if (!once.ok()) return;
  base::Result<base::json::Value> back = base::json::Parse(*once);
  FUZZ_CHECK(back.ok());
  base::Result<std::string> twice = base::json::Marshal(*back);
  FUZZ_CHECK(twice.ok() && *twice == *once);
}

// The record-file rule, as ReadJSONFile applies it to the file's bytes.
void CheckRecordFile(std::string_view text) {
  base::json::Decoder decoder(text);
  base::Result<base::json::Value> first = decoder.Next();
  if (!first.ok()) return;
  Rec rec;
  // A true error means the value is JSON but does not fit Rec, which leaves nothing to compare.
  if (base::json::Decode(*first, rec)) return;
  // The decoder now stands just after the first value: "{} {}" must fail both this and Parse,
  // while "{} " must pass both.
  base::Error trailing = platform::filestore::internal::CheckNoTrailingData(decoder);
  // Exactly one value with only white space around it is what the strict parser accepts too.
  FUZZ_CHECK(!trailing == base::json::Parse(text).ok());
  base::Result<std::string> written = base::json::MarshalIndent(rec, "  ");
  if (written.ok()) FUZZ_CHECK(base::json::Parse(*written).ok());
}

// Feeds the text through a real descriptor, using one in-memory file that is kept across inputs.
void CheckLines(std::string_view text) {
  static int fd = ::memfd_create("jsonl", 0);
  if (fd < 0) return;
  // Truncation drops the tail of a longer previous input. pwrite does not move the file offset,
  // which the last run's reads left further on, so the seek back to 0 is needed.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    return;
  }
  // Both sizes follow from the text length, so a failing input replays identically: 100 bytes give
  // a buffer of 27 and a limit of 3. The buffer ranges over 1 to 37, the limit over 0 to 96.
  size_t buffer = 1 + text.size() % 37;
  int64_t limit = static_cast<int64_t>(text.size() % 97);
  platform::bufio::FdSource source(fd, "jsonl");
  platform::bufio::Reader reader(source, buffer);
  size_t lines = 0;
  while (true) {
    base::Result<std::string> line = platform::filestore::ReadJSONLLine(reader, limit);
    if (!line.ok()) {
      if (base::Is(line.error(), base::kErrEOF)) break;
      // An oversized line is the one error allowed before the end of input, and reading goes on
      // after it.
      FUZZ_CHECK(base::Is(line.error(), platform::filestore::kErrRecordTooLarge));
    } else {
      FUZZ_CHECK(!line->empty() && static_cast<int64_t>(line->size()) <= limit);
      FUZZ_CHECK(line->find('\n') == std::string::npos || line->find('\n') == line->size() - 1);
      base::Result<base::json::Value> v = base::json::Parse(*line);
      if (v.ok()) CheckRoundTrip(*v);
    }
    // Each line but the last uses up at least its newline, so n bytes give at most n + 1 results;
    // a reader that stops advancing traps here instead of looping forever.
    FUZZ_CHECK(++lines <= text.size() + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (v.ok()) CheckRoundTrip(*v);

  base::json::Decoder decoder(text);
  size_t last = 0;
  for (int i = 0; i < 10000; ++i) {
    base::Result<base::json::Value> next = decoder.Next();
    if (!next.ok()) break;
    // Each further value must end beyond the one before it, or the decoder is not consuming input.
    FUZZ_CHECK(decoder.offset() > last || i == 0);
    last = decoder.offset();
  }
  CheckRecordFile(text);
  CheckLines(text);
  return 0;
}
