/*
 * Turns a Signal into its day-file entry and back: a "- " line with the body and bracketed tags,
 * then one "  > " line for each line of quoted text. Reading splits an entry into bullet and
 * quotes, cuts the bullet at its first tag and takes id, time, sources and superseded ids from
 * there on. Nothing is escaped or checked on writing; the Store's append first refuses a body that
 * contains a tag and tag values with "]" or a line break.
 */
#include "domain/memory/public/signal.h"

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "domain/memory/tags.h"
#include "domain/memory/text.h"

namespace domain::memory {

std::string FormatSignalBullet(const Signal& s) {
  std::string out = "- ";
  out += TrimSpace(s.body);
  if (!s.id.empty()) out += " [id:" + s.id + "]";
  if (s.ts != 0) out += " [ts:" + std::to_string(s.ts) + "]";
  for (const SignalSource& src : s.sources) {
    out += " [source:" + src.kind;
    if (!src.ref.empty()) out += ":" + src.ref;
    out += "]";
  }
  if (!s.supersedes.empty()) {
    // Sorted in a copy, so the same ids in any order give the same text. Duplicates stay: zz, aa,
    // aa is written as aa,aa,zz.
    std::vector<std::string> ids = s.supersedes;
    std::sort(ids.begin(), ids.end());
    out += " [supersedes:";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ",";
      out += ids[i];
    }
    out += "]";
  }
  out += "\n";
  for (const std::string& quote : s.raw_quotes) {
    std::string_view rest = quote;
    // The quote "a\nb" becomes two quote lines and an empty quote becomes one, so a quote with
    // line breaks reads back as several.
    while (true) {
      size_t nl = rest.find('\n');
      out += "  > ";
      out += rest.substr(0, nl);
      out += "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

// The results are views into `entry`, which must outlive them. Later lines that do not start with
// ">" after spaces and tabs are skipped.
BulletAndQuotes SplitBulletAndQuotes(std::string_view entry) {
  BulletAndQuotes out;
  size_t nl = entry.find('\n');
  out.bullet = entry.substr(0, nl);
  if (nl == std::string_view::npos) return out;
  std::string_view rest = entry.substr(nl + 1);
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = TrimLeftSpacesTabs(rest.substr(0, end));
    if (!line.empty() && line[0] == '>') {
      line.remove_prefix(1);
      // Takes off one space only, which keeps a quote's own indentation: ">  y" gives " y".
      if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
      out.quotes.push_back(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::optional<Signal> ParseSignalLine(std::string_view bullet, std::span<const std::string_view> quotes) {
  std::string_view line = TrimLeftSpacesTabs(bullet);
  if (line.size() < 2 || line.substr(0, 2) != "- ") return std::nullopt;
  std::string_view rest = line.substr(2);
  int64_t first = IndexFirstTag(rest);
  size_t cut = first < 0 ? rest.size() : static_cast<size_t>(first);
  std::string_view body = TrimRightSpacesTabs(rest.substr(0, cut));
  // "-  [id:x]" has its tag at 1 and passes with an empty body; "- [id:x]" has it at 0 and is no
  // Signal, nor is a bare "- ".
  if (body.empty() && cut == 0) return std::nullopt;
  // Text between tags is lost: "Uses [model:x] daily [id:m]" keeps the body "Uses" and the id "m".
  std::string_view tags = rest.substr(cut);
  Signal s;
  s.body = std::string(body);
  s.id = std::string(ParseTagValue(tags, "id"));
  s.ts = ParseTSTag(tags);
  s.supersedes = ParseSupersedesList(ParseTagValue(tags, "supersedes"));
  for (std::string_view v : ParseAllTagValues(tags, "source")) s.sources.push_back(ParseSourceTag(v));
  s.raw_quotes.assign(quotes.begin(), quotes.end());
  return s;
}

std::optional<Signal> ParseSignalEntry(std::string_view entry) {
  BulletAndQuotes parts = SplitBulletAndQuotes(entry);
  return ParseSignalLine(parts.bullet, parts.quotes);
}

std::vector<std::string> ParseSupersedesList(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view piece = TrimSpace(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

SignalSource ParseSourceTag(std::string_view value) {
  // Kept whole as a kind; other values split at the first colon, so "email:msg:7" gives "email"
  // and "msg:7".
  if (value == "user:explicit") return {"user:explicit", ""};
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), ""};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

base::Result<std::string> NewSignalID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[10];
  TRY_WRAP(base::RandomBytes(bytes), "memory: rand");
  std::string id(10, ' ');
  // 256 is a multiple of 32, so the mask favours no letter. Uniqueness is left to the caller,
  // which looks the id up in the index.
  for (size_t i = 0; i < 10; ++i) id[i] = kAlphabet[bytes[i] & 31];
  return id;
}

std::string SignalsRel(int64_t ts) { return "signals/" + UTCDate(ts) + ".md"; }

}  // namespace domain::memory
