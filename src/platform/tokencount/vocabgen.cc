// Build-time converter: reads the o200k_base encoder file of the tiktoken npm package and
// writes the compact vocabulary blob that is linked into the program.
//
//   tw_tokencount_vocabgen <o200k_base.json> <out.bin>
//
// Blob layout (little-endian): "TWBPE1\0\0", u32 entry count, then per entry u32 rank,
// u16 byte length and the token's bytes.
//
// The pre-tokenizer is hand-written for one split pattern, so a vocabulary that comes with a
// different pattern is refused rather than counted wrongly.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

// Compared byte for byte with the file's pat_str, so even an equivalent rewrite of the pattern is
// refused. The three raw literals join into one string. Change it only together with the
// pre-tokenizer.
constexpr std::string_view kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
    R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Gives the 6-bit value of a character of the standard base64 alphabet, or -1 for any other, '='
// included, which the decoder therefore has to handle first.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects 6 bits a character in acc and emits a byte whenever 8 are pending. For "YWI=" the
// values 24, 22 and 8 give 97 ('a') after the second and 98 ('b') after the third; the 2 bits left
// over are dropped at the '='. Bits already emitted stay in acc, but the 0xFF mask hides them.
// Empty input succeeds with an empty out, so the caller has to test for that.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Shifting rather than copying memory keeps the order independent of the host: 0x01020304 is
// written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tw_tokencount_vocabgen <o200k_base.json> <out.bin>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) {
    std::cerr << "vocabgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  base::Result<base::json::Value> doc = base::json::Parse(buf.str());
  if (!doc.ok()) {
    std::cerr << "vocabgen: " << argv[1] << ": " << doc.error().Message() << "\n";
    return 1;
  }
  const base::json::Value* pat = doc->Find("pat_str");
  const base::json::Value* ranks = doc->Find("bpe_ranks");
  if (!pat || !pat->is_string() || !ranks || !ranks->is_string()) {
    std::cerr << "vocabgen: " << argv[1] << ": missing pat_str or bpe_ranks\n";
    return 1;
  }
  if (pat->as_string() != kPattern) {
    std::cerr << "vocabgen: the split pattern of " << argv[1] << " is not the one the pre-tokenizer implements:\n"
              << pat->as_string() << "\n";
    return 1;
  }

  // bpe_ranks: lines of "<label> <first rank> <base64 token> <base64 token> ...".
  std::string body;
  uint32_t count = 0;
  std::string token;
  std::string_view text = ranks->as_string();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so a last line without a
    // line break is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      size_t sp = line.find(' ');
      fields.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    // The label in the first field is not used, but it has to be there for the rank to be the
    // second.
    if (fields.size() < 2) {
      std::cerr << "vocabgen: malformed bpe_ranks line\n";
      return 1;
    }
    uint64_t rank = std::stoull(std::string(fields[1]));
    // Ranks run on from the line's first one: "x 100 YQ== Yg==" gives "a" rank 100 and "b" rank
    // 101.
    for (size_t i = 2; i < fields.size(); ++i, ++rank) {
      // The limits are those of the blob's fields, a u16 length and a u32 rank. Two spaces in a
      // row make an empty field, which decodes to an empty token and is refused here.
      if (!DecodeBase64(fields[i], token) || token.empty() || token.size() > 0xFFFF || rank > 0xFFFFFFFFull) {
        std::cerr << "vocabgen: bad token " << fields[i] << "\n";
        return 1;
      }
      PutU32(body, static_cast<uint32_t>(rank));
      body.push_back(static_cast<char>(token.size() & 0xFF));
      body.push_back(static_cast<char>(token.size() >> 8));
      body += token;
      ++count;
    }
  }

  // The explicit length keeps the two trailing zero bytes; without it the string would end after
  // "TWBPE1".
  std::string out("TWBPE1\0\0", 8);
  PutU32(out, count);
  out += body;
  // The blob goes to a neighbouring file first and takes its final name by a rename, so a failed
  // write leaves an earlier output as it was.
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) {
      std::cerr << "vocabgen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "vocabgen: cannot rename " << tmp << "\n";
    return 1;
  }
  return 0;
}
