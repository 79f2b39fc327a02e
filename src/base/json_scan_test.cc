// Quoting and parsing strings through every block scanner this processor runs, against plain
// character-by-character references, on text of many scripts with escapes, separators and
// broken UTF-8 at every offset of the blocks.

#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace base::json {
namespace {

using internal::PlainScanner;
}  // namespace

namespace internal {
void PrintTo(const PlainScanner& s, std::ostream* os) { *os << s.name; }
}  // namespace internal

namespace {

// Whole characters of one script each, long enough to cross several blocks.
const std::vector<std::string> kScripts = {
    "The quick brown fox jumps over the lazy dog and reads the file again. ",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
    "打开文件失败，请检查路径是否正确并重试。",
    "ファイルを開けませんでした。もう一度お試しください。",
    "파일을 열 수 없습니다. 다시 시도하십시오. ",
    "تعذر فتح الملف، يرجى المحاولة مرة أخرى. ",
    "फ़ाइल खोली नहीं जा सकी, कृपया पुनः प्रयास करें। ",
    "Δεν ήταν δυνατό το άνοιγμα του αρχείου — ξαναδοκιμάστε. ",
    "😀🎉🚀 emoji 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 and “curly” quotes… ",
};

// Pieces that need a look, or nearly do: escapes, HTML characters, the two separators and a
// neighbour of theirs, and broken UTF-8 of every kind.
const std::vector<std::string> kLooks = {
    "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "<", ">", "&",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\x94", "\xE2\x80\xAA",
    "\x80", "\xBF", "\xFF", "\xFE", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",  // stray, overlong
    "\xED\xA0\x80", "\xED\xBF\xBF",                                                        // surrogates
    "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",                                                // overlong
    "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",                        // too large
    "\xE6\x96", "\xF0\x9F\x98", "\xC3", "\xE6\x96x", "\xF0\x9F\x98\x80\x80",               // cut, too long
    "\xC2\x80", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF",  // valid edges
};

// `base` repeated and cut at a character boundary, then filled with ASCII to exactly `n` bytes.
std::string Prefix(const std::string& base, size_t n) {
  std::string out;
  while (out.size() < n) out += base;
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out.append(n - cut, 'a');
  return out;
}

// Every script with every look at every offset of two blocks and a tail, then seeded mixes;
// made once for all the tests.
std::vector<std::string> MakeTexts();
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = MakeTexts();
  return texts;
}

std::vector<std::string> MakeTexts() {
  std::vector<std::string> out = {""};
  for (const std::string& script : kScripts) {
    for (size_t n : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200}) out.push_back(Prefix(script, n));
    for (const std::string& look : kLooks) {
      for (size_t at = 0; at <= 70; ++at) {
        std::string s = Prefix(script, at) + look + script;
        out.push_back(s);
        out.push_back(s.substr(0, at + look.size()));  // the look at the very end
      }
    }
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t pieces = rng() % 12;
    for (size_t k = 0; k < pieces; ++k) {
      const std::string& script = kScripts[rng() % kScripts.size()];
      s += Prefix(script, rng() % 80);
      if (rng() % 2) s += kLooks[rng() % kLooks.size()];
    }
    out.push_back(s);
  }
  return out;
}

size_t ReferenceScan(std::string_view s, unsigned flags) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') break;
      if ((flags & internal::kScanEscapeHtml) && (c == '<' || c == '>' || c == '&')) break;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.width == 1) break;
    if ((flags & internal::kScanLineSeparators) && (d.rune == 0x2028 || d.rune == 0x2029)) break;
    i += d.width;
  }
  return i;
}

std::string ReferenceQuote(std::string_view s, bool html) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      static const char* kShort[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "\\b",   "\\t",   "\\n",   nullptr, "\\f",   "\\r"};
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c < sizeof kShort / sizeof *kShort && kShort[c] != nullptr) {
        out += kShort[c];
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out + "\"";
}

class JsonScanTest : public ::testing::TestWithParam<PlainScanner> {
 protected:
  void SetUp() override { before_ = internal::UsePlainScan(GetParam().scan); }
  void TearDown() override { internal::UsePlainScan(before_); }
  internal::PlainScanFn before_ = nullptr;
};

TEST_P(JsonScanTest, ScanStopsWhereTheReferenceDoes) {
  for (const std::string& s : Texts()) {
    for (unsigned flags = 0; flags < 4; ++flags) {
      uint32_t more = 0;
      const size_t plain = GetParam().scan(s.data(), s.size(), flags, &more);
      ASSERT_EQ(plain, ReferenceScan(s, flags)) << "flags " << flags << " text " << ReferenceQuote(s, false);
      ASSERT_EQ(more & 1, 0u);
      // Each further stop is an ASCII byte the reference stops at, with plain text before it.
      size_t at = plain + 1;
      while (more != 0) {
        const size_t next = plain + static_cast<size_t>(__builtin_ctz(more));
        more &= more - 1;
        ASSERT_LT(next, s.size());
        ASSERT_LT(static_cast<unsigned char>(s[next]), 0x80);
        ASSERT_EQ(at + ReferenceScan(std::string_view(s).substr(at), flags), next) << ReferenceQuote(s, false);
        at = next + 1;
      }
    }
  }
}

TEST_P(JsonScanTest, QuotingMatchesTheReferenceAndParsesBack) {
  for (const std::string& s : Texts()) {
    for (bool html : {false, true}) {
      std::string quoted = QuoteString(s, html);
      ASSERT_EQ(quoted, ReferenceQuote(s, html)) << "html " << html;
      Result<Value> back = Parse(quoted);
      ASSERT_TRUE(back.ok()) << quoted;
      ASSERT_EQ(back->as_string(), utf8::Sanitize(s)) << quoted;
    }
  }
}

// Whether a value writes as it would be parsed back is told without writing it, as writing
// it tells: for strings and keys of any text, and number literals that are or are not JSON.
TEST_P(JsonScanTest, WritesAsParsedAgreesWithTheWriter) {
  auto writer_says = [](const Value& v) {
    std::string out;
    Writer w(out);
    w.Value(v);
    return w.Reparses();
  };
  for (const std::string& s : Texts()) {
    Value in_string(s);
    ASSERT_EQ(WritesAsParsed(in_string), writer_says(in_string)) << ReferenceQuote(s, false);
    Value in_key = Value::EmptyObject();
    in_key.Set(s, Value(1));
    Value nested(Array{Value(true), Value(nullptr), in_key});
    ASSERT_EQ(WritesAsParsed(nested), writer_says(nested)) << ReferenceQuote(s, false);
  }
  for (const char* literal : {"0", "-1.5e+3", "01", "1.", "-", "1e", "NaN", ""}) {
    Value n(Array{Value("x"), Value::Number(literal)});
    EXPECT_EQ(WritesAsParsed(n), writer_says(n)) << literal;
  }
}

// Raw text (broken UTF-8 included) between escapes, in the literal as written: each raw run
// reads back as its sanitized bytes, each escape as what it stands for.
TEST_P(JsonScanTest, ParsingRawTextAndEscapesMatchesTheReference) {
  struct Escape {
    const char* json;
    const char* text;
  };
  const Escape kEscapes[] = {
      {"\\n", "\n"},           {"\\\"", "\""},     {"\\\\", "\\"},          {"\\/", "/"},
      {"\\u00e9", "é"},        {"\\u0000", "\0"},  {"\\u2028", "\xE2\x80\xA8"}, {"\\ud83d\\ude00", "😀"},
      {"\\ud800!", "\uFFFD!"}, {"\\udc00", "\uFFFD"}, {"\\ud800\\u0041", "\uFFFDA"}};
  std::vector<std::string> raw;
  for (const std::string& s : Texts()) {
    std::string r;
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') r += c;
    }
    raw.push_back(r);
  }
  std::mt19937 rng(7);
  for (size_t k = 0; k < raw.size(); ++k) {
    std::string literal = "\"", expected, pending;
    for (int piece = 0; piece < 3; ++piece) {
      const std::string& r = raw[(k + piece * 7919) % raw.size()];
      literal += r;
      pending += r;
      if (rng() % 3 != 0) {
        const Escape& e = kEscapes[rng() % (sizeof kEscapes / sizeof *kEscapes)];
        literal += e.json;
        expected += utf8::Sanitize(pending);
        pending.clear();
        // The \u0000 escape's text is one NUL byte, not an empty C string.
        expected += std::string_view(e.text).empty() ? std::string(1, '\0') : std::string(e.text);
      }
    }
    expected += utf8::Sanitize(pending);
    literal += "\"";
    Result<Value> v = Parse(literal);
    ASSERT_TRUE(v.ok()) << literal;
    ASSERT_EQ(v->as_string(), expected) << literal;
  }
}

// Stepping over a value takes and refuses what parsing it does, and ends where parsing ends.
TEST_P(JsonScanTest, ValueLengthAgreesWithTheParser) {
  std::vector<std::string> docs = {
      "[1, 2.5e3, -0, true, false, null]", " {\"a\" : [ {}, [] ], \"b\":\"\\u00e9\"} tail", "[1,", "[tru]",
      "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "\"\\x\"", "\"\\u12\"", "\"\\ud800\\u12g4\"", "\"\\ud800\\n\"",
      "\"a\nb\"", "\"cut", "01", "-", "1.", "1e+", "", "   ", "nul", std::string(2100, '[') + std::string(2100, ']'),
      std::string(1500, '[') + std::string(1500, ']')};
  for (const std::string& s : Texts()) {
    std::string raw;
    for (char c : s) {
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) raw += c;
    }
    docs.push_back("[\"" + raw + "\", {\"" + raw + "\": \"\\n\\\"" + raw + "\"}]");
    docs.push_back("\"" + s + "\"");  // controls and quotes inside: refused or cut short
  }
  for (const std::string& doc : docs) {
    Decoder d(doc);
    Result<Value> v = d.Next();
    std::optional<size_t> n = ValueLength(doc);
    ASSERT_EQ(n.has_value(), v.ok()) << ReferenceQuote(doc, false);
    if (n) {
      ASSERT_EQ(*n, d.offset()) << ReferenceQuote(doc, false);
    }
  }
}

// A control byte or a cut-off literal is refused wherever it falls, behind text of any script.
TEST_P(JsonScanTest, ParsingRefusesControlsAndCutLiterals) {
  for (const std::string& script : kScripts) {
    for (size_t at = 0; at <= 70; ++at) {
      std::string body = Prefix(script, at);
      Result<Value> control = Parse("\"" + body + "\x01" + script + "\"");
      ASSERT_FALSE(control.ok());
      const auto* e = As<SyntaxError>(control.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->offset(), at + 1);
      EXPECT_FALSE(Parse("\"" + body).ok()) << body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scanners, JsonScanTest, ::testing::ValuesIn(internal::PlainScanners()),
                         [](const ::testing::TestParamInfo<PlainScanner>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace base::json
