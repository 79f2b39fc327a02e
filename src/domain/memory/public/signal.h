#pragma once
// Signals and their day files: the record, the bullet-line grammar (writer and reader) and
// the Signal id.
//
// A Signal day file holds entries, each a bullet line and zero or more quote lines:
//   - Likes tea [id:abcdefghij] [ts:1735689600000] [source:chat:trn-1] [supersedes:a,b]
//     > I like tea
// Lines that belong to no entry are ignored, so a user may add notes by hand.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace domain::memory {

struct SignalSource {
  std::string kind;  // required; "email" and "webhook" widen the dedup window
  std::string ref;   // may be empty
  friend bool operator==(const SignalSource&, const SignalSource&) = default;
};

struct Signal {
  bool legacy = false;  // read from a legacy facts/ day file; never written
  std::string id;
  std::string body;  // one line
  int64_t ts = 0;    // Unix ms; picks the UTC day file
  std::vector<SignalSource> sources;
  std::vector<std::string> raw_quotes;  // may hold line breaks
  std::vector<std::string> supersedes;
  friend bool operator==(const Signal&, const Signal&) = default;
};

// The entry text: bullet line and quote lines, each ending with "\n". `legacy` is ignored.
std::string FormatSignalBullet(const Signal& s);

struct BulletAndQuotes {
  std::string_view bullet;
  std::vector<std::string_view> quotes;
};
// Cuts one entry's text into its bullet line and quote texts (">" and one space dropped).
BulletAndQuotes SplitBulletAndQuotes(std::string_view entry);

// Reads a bullet line and its quote texts; nullopt when the line is no Signal.
std::optional<Signal> ParseSignalLine(std::string_view bullet, std::span<const std::string_view> quotes);
// SplitBulletAndQuotes then ParseSignalLine.
std::optional<Signal> ParseSignalEntry(std::string_view entry);

std::vector<std::string> ParseSupersedesList(std::string_view value);
SignalSource ParseSourceTag(std::string_view value);

// Ten characters of the lowercase base32 alphabet from the system's random source.
// Error: "memory: rand: ...".
base::Result<std::string> NewSignalID();

// "signals/YYYY-MM-DD.md" of the UTC date of `ts`.
std::string SignalsRel(int64_t ts);

}  // namespace domain::memory
