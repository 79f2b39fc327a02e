/*
 * Pins down the JSON codec by exact results: written text, decoded values, error messages and
 * end-of-input sentinels. Inner and Record are bound through field lists, while Nested decodes
 * itself through a JsonDecode overload that starts a second Unmarshal inside the first. RandomJson
 * feeds seeded documents to two tests, one holding Writer::Raw to what writing the parsed tree
 * gives, the other holding Writer::Reparses to what Raw does with the same text. The tests share
 * no mutable state, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/testing/matchers.h"

namespace base::json {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

// Used alone and as the element of Record::items. A zero n is left out on writing: {"x", 0} gives
// {"kind":"x"}, while {"y", 3} gives {"kind":"y","n":3}.
struct Inner {
  std::string kind;
  int64_t n = 0;
};
TW_JSON_FIELDS(Inner, Field("kind", &Inner::kind), OmitEmpty("n", &Inner::n))

struct Record {
  // Stands before alpha, so an encoder that sorted member names would fail the exact comparison.
  std::string zeta;
  std::string alpha;
  std::optional<std::string> maybe;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  bool flag = false;
  double ratio = 0;
  RawMessage raw;
  std::string empty;
};
// The order of this list is the order of the written members. Leaving maybe and empty unset drops
// them from the text, while flag, a plain Field, is written even when false.
TW_JSON_FIELDS(Record, Field("zeta", &Record::zeta), Field("alpha", &Record::alpha), OmitEmpty("maybe", &Record::maybe),
               Field("items", &Record::items), Field("counts", &Record::counts), Field("flag", &Record::flag),
               Field("ratio", &Record::ratio), OmitEmpty("raw", &Record::raw), OmitEmpty("empty", &Record::empty))

TEST(JsonTest, RecordFieldOrderSortedMapsAndOmitEmpty) {
  Record r;
  r.zeta = "z";
  r.alpha = "a";
  r.items = {{"x", 0}, {"y", 3}};
  // Given as b then a, but std::map iterates by key, so the text has "a":1 before "b":2.
  r.counts = {{"b", 2}, {"a", 1}};
  r.ratio = 0.5;
  r.raw.text = "{ \"k\" : [1, 2] }";
  EXPECT_EQ(MUST(Marshal(r)),
            R"({"zeta":"z","alpha":"a","items":[{"kind":"x"},{"kind":"y","n":3}],"counts":{"a":1,"b":2},)"
            R"("flag":false,"ratio":0.5,"raw":{"k":[1,2]}})");
  EXPECT_EQ(MUST(MarshalIndent(Inner{"x", 1})), "{\n  \"kind\": \"x\",\n  \"n\": 1\n}");
  // An empty container stays on one line even when indenting; the next check has the same inside
  // an object, beside an array that does get broken up.
  EXPECT_EQ(MUST(MarshalIndent(std::vector<int>{})), "[]");
  EXPECT_EQ(MUST(MarshalIndent(std::map<std::string, std::vector<int>>{{"a", {}}, {"b", {1}}})),
            "{\n  \"a\": [],\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonTest, StringEscapes) {
  EXPECT_EQ(QuoteString("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(QuoteString("\x01\t\n\b\f\\"), R"("\u0001\t\n\b\f\\")");
  // The space after \xff matters: a C++ hex escape takes every hex digit that follows, so a "b"
  // directly behind it would become part of the escape.
  EXPECT_EQ(QuoteString("bad\xff byte"), R"("bad\ufffd byte")");
  EXPECT_EQ(QuoteString("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(QuoteString("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(QuoteString("<", false), "\"<\"");
  // Strings are passed over in blocks, a short one or a tail from a padded copy: every
  // character that needs a look is found wherever it stands, whatever stands after it.
  struct Special {
    // A std::string and not a C string, because one entry is a single NUL byte, which would end a
    // C string at length zero.
    std::string in;
    std::string html, plain;  // quoted with and without the HTML escapes
  };
  const Special kSpecials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa9", "\\u2029", "\\u2029"},
      {"\x7f", "\x7f", "\x7f"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
  };
  for (const Special& sp : kSpecials) {
    // A one-byte special makes the whole text 8, 16 or 41 bytes long, so it falls short of,
    // exactly fills, or runs past 16-byte blocks.
    for (size_t len : {7, 15, 40}) {
      // The bound is inclusive: at == len leaves `after` empty and puts the special last, where
      // nothing follows it.
      for (size_t at = 0; at <= len; ++at) {
        std::string before(at, 'a'), after(len - at, 'z');
        EXPECT_EQ(QuoteString(before + sp.in + after), "\"" + before + sp.html + after + "\"") << len << " " << at;
        EXPECT_EQ(QuoteString(before + sp.in + after, false), "\"" + before + sp.plain + after + "\"")
            << len << " " << at;
      }
    }
  }
}

TEST(JsonTest, Numbers) {
  struct Case {
    double v;
    const char* want;
  };
  // The pairs sit on both sides of the switch to exponent form: 1e20 is written out in digits and
  // 1e21 is not, 1e-6 is a decimal fraction and 1e-7 is not.
  const Case kCases[] = {
      {0, "0"},           {1, "1"},       {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {0.1, "0.1"},   {123456789.125, "123456789.125"}};
  for (const Case& c : kCases) EXPECT_EQ(MUST(Marshal(c.v)), c.want);
  EXPECT_THAT(Marshal(std::nan("")), ErrorText("json: unsupported value: NaN"));
  // This is -(2^53 + 1), which a double cannot hold, so integers must not be written by way of
  // one.
  EXPECT_EQ(MUST(Marshal(int64_t{-9007199254740993})), "-9007199254740993");
}

TEST(JsonTest, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Input that stops too early and input with a wrong character give different messages: "tru"
  // could still become true, "trux" could not. In "01" the 0 is already a complete value, so the 1
  // is reported as following it.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"01", "invalid character '1' after top-level value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : kCases) {
    EXPECT_THAT(Parse(c.in), ErrorText(c.want)) << c.in;
  }
}

TEST(JsonTest, DecoderStreamsValues) {
  // Values may be separated by whitespace of any length. The trailing newline is not the start of
  // a third value, so the third Next reports a plain end.
  Decoder d("{\"a\":1}  [2]\n");
  EXPECT_THAT(d.Next(), IsOk());
  EXPECT_THAT(d.Next(), IsOk());
  EXPECT_THAT(d.Next(), ErrorIs(&kErrEOF));
  // Ending inside a value is a different sentinel from ending between values, which lets a reader
  // of a stream tell a cut message from a finished one.
  Decoder cut("{\"a\":");
  EXPECT_THAT(cut.Next(), ErrorIs(&kErrUnexpectedEOF));
  Decoder empty("");
  EXPECT_THAT(empty.Next(), ErrorIs(&kErrEOF));
}

TEST(JsonTest, DecodeMatchesKeysAndIgnoresUnknown) {
  Record r;
  // "Alpha" and "KIND" fill their fields though the case differs. For zeta the exact spelling
  // supplies the value, and it also comes last here. The null leaves maybe without a value.
  ASSERT_THAT(Unmarshal(R"({"ZETA":"upper","zeta":"exact","unknown":{"x":[1]},"Alpha":"A",)"
                        R"("items":[{"KIND":"k","n":4}],"counts":{"x":9},"flag":true,"ratio":1e2,)"
                        R"("raw":{ "q" : "\u003c" },"maybe":null})",
                        r),
              IsOk());
  EXPECT_EQ(r.zeta, "exact");
  EXPECT_EQ(r.alpha, "A");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].kind, "k");
  EXPECT_EQ(r.items[0].n, 4);
  EXPECT_EQ(r.counts.at("x"), 9);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 100);
  // Raw text keeps its bytes as written; it is compacted when written out, or when decoded from
  // a value parsed apart from its text.
  EXPECT_EQ(r.raw.text, R"({ "q" : "\u003c" })");
  EXPECT_THAT(MUST(Marshal(r)), ::testing::HasSubstr(R"("raw":{"q":"\u003c"})"));
  RawMessage apart;
  ASSERT_THAT(Decode(MUST(Parse(R"([ 1, "\u00e9" ])")), apart), IsOk());
  EXPECT_EQ(apart.text, "[1,\"\xc3\xa9\"]");
  EXPECT_FALSE(r.maybe.has_value());
}

// A raw member keeps the bytes of its own text also when decoding nests: a record that
// unmarshals another text while it decodes, and values taken from an earlier parse.
struct Nested {
  // Filled from the text held in the "text" string, whereas outer_copy is filled from the document
  // around it.
  RawMessage inner;
  RawMessage outer_copy;
};
Error JsonDecode(const Value& v, Nested& out) {
  const Value* text = v.Find("text");
  if (text == nullptr || !text->is_string()) return Error::New("no text");
  // Runs before "keep" is decoded, so the nested Unmarshal has come and gone when the outer
  // document's bytes are needed again. With the two steps swapped, the test would no longer cover
  // that return to the outer text.
  TRY(Unmarshal(text->as_string(), out.inner));
  if (const Value* keep = v.Find("keep")) TRY(Decode(*keep, out.outer_copy));
  return {};
}

TEST(JsonTest, RawBytesComeFromTheirOwnText) {
  Nested n;
  ASSERT_THAT(Unmarshal(R"({"keep": [ 1 ], "text": " { \"a\" :  2 } "})", n), IsOk());
  EXPECT_EQ(n.inner.text, R"({ "a" :  2 })");
  EXPECT_EQ(n.outer_copy.text, "[ 1 ]");
  // A value kept beyond its text decodes compactly.
  Value kept;
  {
    Value whole;
    // The source string is a temporary that dies at the end of this statement, and `whole` dies
    // with the block, so `kept` outlives both the text and the tree it was copied from.
    ASSERT_THAT(Unmarshal(std::string(R"({"v": [ 2 ]})"), whole), IsOk());
    kept = *whole.Find("v");
  }
  RawMessage later;
  ASSERT_THAT(Decode(kept, later), IsOk());
  EXPECT_EQ(later.text, "[2]");
}

TEST(JsonTest, DecodeTypeErrorsAndUnicode) {
  Inner in;
  // The message names the kind of the target without its width: int for int64_t here, uint for
  // uint8_t below.
  EXPECT_THAT(Unmarshal(R"({"n":"5"})", in), ErrorText("json: cannot unmarshal string into field n of type int"));
  EXPECT_THAT(Unmarshal(R"({"n":1.5})", in), ErrorText("json: cannot unmarshal number 1.5 into field n of type int"));
  std::string s;
  ASSERT_THAT(Unmarshal(R"("\ud83d\ude00 \u00e9 \ud800 x")", s), IsOk());
  EXPECT_EQ(s, "\xf0\x9f\x98\x80 \xc3\xa9 \xef\xbf\xbd x");
  ASSERT_THAT(Unmarshal("\"a\xff\"", s), IsOk());
  EXPECT_EQ(s, "a\xef\xbf\xbd");
  uint8_t small = 0;
  // 300 does not fit in eight bits and must be refused, not wrapped to 44.
  EXPECT_THAT(Unmarshal("300", small), ErrorText("json: cannot unmarshal number 300 into value of type uint"));
}

TEST(JsonTest, ValueRoundTripKeepsOrderAndNumbers) {
  const char* text = R"({"b":1.50,"a":[true,null,"x"],"c":{}})";
  Value v = MUST(Parse(text));
  // 1.50 keeps its trailing zero, so a parsed number is written from its literal and not from a
  // double.
  EXPECT_EQ(MUST(Marshal(v)), R"({"b":1.50,"a":[true,null,"x"],"c":{}})");
  EXPECT_EQ(v.Find("b")->as_double(), 1.5);
  // Setting an existing key replaces the value in place, so "a" stays between "b" and "c"; the new
  // key "d" goes to the end.
  v.Set("a", Value(int64_t{3}));
  v.Set("d", "<");
  EXPECT_EQ(MUST(Marshal(v)), R"({"b":1.50,"a":3,"c":{},"d":"\u003c"})");
}

// Raw text is written as it is read, without a tree; it must give the bytes, and for text that
// does not parse the null and the error, that writing the parsed tree gives.
std::string RandomJson(std::mt19937& rng, int depth) {
  // Bodies of literals as they stand in JSON text: a doubled backslash is an escape for the
  // parser, \xff a raw byte. None holds a bare quote or control character, so every document built
  // from them parses, which the Reparses test relies on when it unwraps Parse.
  static const char* const kStrings[] = {
      "",
      "plain",
      "tab\\tand\\nnewline",
      "q\\\"uote\\\\slash\\/",
      "\\u003c&<>",
      "\\u00e9\xc3\xa9",
      "\\ud83d\\ude00\xf0\x9f\x98\x80",
      "\\ud800 lone",
      "bad\xff\xfe",
      "\xed\xa0\x80",
      "\\u2028\xe2\x80\xa9",
      "\\u0000\\u001f\\b\\f\\r",
      "\\ufffd\xef\xbf\xbd",
      "a long run of plain ascii text that goes past sixteen bytes several times over",
      "日本語のテキスト",
  };
  // Spellings that a trip through a double would change or lose, such as 1.50, the 29-digit
  // integer and 1e400, yet all valid JSON numbers.
  static const char* const kNumbers[] = {
      "0", "-0", "1.50", "12345678901234567890123456789", "-1e-7", "6.02E+23", "9007199254740993", "1e400"};
  static const char* const kSpace[] = {"", " ", "\n\t ", "\r\n"};
  auto space = [&] { return std::string(kSpace[rng() % 4]); };
  auto str = [&] { return std::string("\"") + kStrings[rng() % std::size(kStrings)] + "\""; };
  // Picks 4 and 5 are the ones that recurse. Past depth 4 they cannot be drawn, so calls go no
  // deeper than depth 5 and the recursion ends.
  int pick = depth > 4 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 6);
  switch (pick) {
    case 0:
      return str();
    case 1:
      return kNumbers[rng() % std::size(kNumbers)];
    case 2: {
      const char* lits[] = {"true", "false", "null"};
      return lits[rng() % 3];
    }
    case 3:
      return rng() % 2 ? "{}" : "[" + space() + "]";
    case 4: {
      std::string out = "[";
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
        if (i > 0) out += ",";
        out += space() + RandomJson(rng, depth + 1) + space();
      }
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
        if (i > 0) out += ",";
        // Repeated keys are kept, as a parse keeps them.
        out += space() + (rng() % 4 == 0 ? std::string("\"k\"") : str()) + space() + ":" + space() +
               RandomJson(rng, depth + 1);
      }
      return out + space() + "}";
    }
  }
}

TEST(JsonTest, RawWritesWhatItsParsedTreeWrites) {
  std::vector<std::string> texts = {
      R"({"a":1})", " [ 1 , 2 ] ", R"("\u003c\u003e\u0026")", "\"a\xff\xc3\"", "\"\\ud83d\\ude00\\udc00\"",
      "123456789012345678901234567890.5e-300", std::string(1990, '[') + std::string(1990, ']'),
      R"({"k":1,"k":2,"":{"":[]}})", "null",
      // Text that does not parse: the tree's writer writes null and reports the parse error.
      "", "   ", "{", R"({"a" 1})", "[1,]", "[1 2]", "01", "1.", "-", "tru", R"("\x")", "\"\x01\"", "1 2",
      R"({"a":[1,{"b":)", std::string(2100, '[')};
  std::mt19937 rng(20261219);
  for (int i = 0; i < 400; ++i) texts.push_back(RandomJson(rng, 0));
  for (const std::string& text : texts) {
    for (std::string_view indent : {std::string_view(), std::string_view("  ")}) {
      std::string want, got;
      Writer ref(want, {indent, true}), raw(got, {indent, true});
      // Parsed once per round: the result decides what the reference writer writes and which error
      // the raw writer must hold.
      Result<Value> parsed = Parse(text);
      // Between other members and elements, so that the separators and indentation of the
      // levels around the raw text count too.
      for (Writer* w : {&ref, &raw}) {
        // Both writers run the same calls, and the writer's address picks the path: `raw` gets the
        // text itself, `ref` the parsed tree, or null when there is none.
        auto write = [&] {
          if (w == &raw) {
            w->Raw(text);
          } else if (parsed.ok()) {
            w->Value(*parsed);
          } else {
            w->Null();
          }
        };
        w->BeginObject();
        w->Key("before");
        w->BeginArray();
        write();
        w->Int(1);
        // The second write follows a sibling element, so a separator must come before the raw text
        // as well as after it.
        write();
        w->EndArray();
        w->Key("raw");
        write();
        w->Key("after");
        w->Bool(true);
        w->EndObject();
      }
      // Compared for texts that fail to parse too, so an error in Raw must leave a null and not
      // stop the later members from being written.
      EXPECT_EQ(got, want) << text;
      if (parsed.ok()) {
        EXPECT_THAT(raw.err(), IsOk()) << text;
      } else {
        // The tail is Parse's own message for the same text, so Raw has to find the same syntax
        // error as the parser.
        EXPECT_THAT(raw.err(),
                    ErrorText("json: error calling MarshalJSON for type json.RawMessage: " + parsed.error().Message()))
            << text;
      }
    }
  }
}

// Reparses() lets a caller send written text as it stands where it would otherwise write it
// through Raw: it must be true only when Raw gives the text back, and true for parsed trees.
TEST(JsonTest, ReparsesOnlyWhenRawGivesTheTextBack) {
  struct Case {
    Value value;
    bool reparses;
  };
  std::vector<Case> cases = {
      {Value("plain <&> \t\n\"\\ \xc3\xa9 \xe2\x80\xa8 \xef\xbf\xbd"), true},
      {Value("bad \xff byte"), false},
      {Value("\xed\xa0\x80"), false},  // an encoded surrogate is not UTF-8
      {Value::Number("-0"), true},
      {Value::Number("123456789012345678901234567890.5E-300"), true},
      {Value::Number("1."), false},
      {Value::Number("0x10"), false},
      {Value::Number(""), false},
      {Value(1.5), true},
      {Value(Object{{"k\xfe", Value(1)}}), false},
      {Value(Array{Value(Object{{"a", Value(Array{Value::Number("+1")})}})}), false},
      {Value(Object{{"a", Value(Array{Value(true), Value(nullptr), Value::EmptyObject()})}, {"a", Value("x")}}), true},
  };
  std::mt19937 rng(20261220);
  // True even for documents with broken UTF-8, since parsing has already replaced it in the tree.
  for (int i = 0; i < 200; ++i) cases.push_back({MUST(Parse(RandomJson(rng, 0))), true});
  for (const Case& c : cases) {
    std::string text;
    Writer w(text);
    w.Value(c.value);
    EXPECT_EQ(w.Reparses(), c.reparses) << text;
    std::string again;
    Writer raw(again);
    raw.Raw(text);
    if (w.Reparses()) {
      EXPECT_EQ(again, text);
    } else {
      // Checks the other direction: a false answer must mean that Raw changes the text or reports
      // an error, so answering false to be cautious fails as well.
      EXPECT_TRUE(again != text || raw.err()) << text;
    }
  }
}

TEST(JsonTest, DeepNestingIsRefusedNotCrashed) {
  // The brackets are never closed, yet the expected error is the depth one, so the limit has to
  // stop the parser before it reaches the end of the input.
  std::string deep(100000, '[');
  EXPECT_THAT(Parse(deep), ErrorText("exceeded max depth"));
}

}  // namespace
}  // namespace base::json
