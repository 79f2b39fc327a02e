#include "platform/httpmsg/message.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::httpmsg {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(HeadersTest, CaseInsensitiveNamesKeepOrder) {
  Headers h;
  h.Add("Accept-Encoding", "gzip");
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("accept-encoding"), "gzip");
  EXPECT_EQ(h.Find("ACCEPT-encoding"), std::optional<std::string_view>("gzip"));
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Count("X-a"), 2u);
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  h.Del("ACCEPT-ENCODING");
  EXPECT_FALSE(h.Has("accept-encoding"));
  EXPECT_FALSE(h.Find("accept-encoding"));
  EXPECT_EQ(h.GetOr("missing", "d"), "d");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
}

TEST(HeadersTest, NamesFoldOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"X-Tarnwick-Client-Id", "x-tarnwick-client-ID", true},
      {"", "", true},
      {"Host", "Hosts", false},
      {"Host", "Hose", false},
      // Bytes one case bit apart that are not letters.
      {"a[", "a{", false},
      {"x@", "x`", false},
      {"x-1", "x\r1", false},
      {"\xc3\xa9", "\xc3\x89", false},
      {"x-\x7f", "x-_", false},
      // Eight bytes at a time, with the rest overlapping.
      {"X-Forwarded-For", "x-fORWARDED-fOR", true},
      {"Content-Security-Policy", "content-security-policy", true},
      {"x-tarnwick-window-id", "x-tarnwick-client-id", false},
      {"x-tarnwick-window-iD", "X-TARNWICK-WINDOW-Ix", false},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefg[", "ABCDEFG{", false},
      {"abcdefgh@", "ABCDEFGH`", false},
      {"content-length-1", "CONTENT-LENGTH-\x11", false},
      {"0123456789abcdef", "0123456789ABCDEF", true},
      {"0123456789abcdef", "0123456789ABCDEe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderNameEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(HeaderNameEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// The fields as a plain list given them: appended in order, Set removing every field of the
// name and appending one, Del removing every field of the name.
struct Model {
  Fields fields;
  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  void Del(std::string_view n) {
    std::erase_if(fields, [&](const auto& f) { return Same(f.first, n); });
  }
};

struct Op {
  char kind;  // 'a' add, 's' set, 'd' delete, 'e' delete each of the names in `name`, split at '|', 'c' clear
  std::string name, value;
};

void Apply(const Op& op, Headers& h, Model& m) {
  switch (op.kind) {
    case 'a':
      h.Add(op.name, op.value);
      m.fields.emplace_back(op.name, op.value);
      break;
    case 's':
      h.Set(op.name, op.value);
      m.Del(op.name);
      m.fields.emplace_back(op.name, op.value);
      break;
    case 'd':
      h.Del(op.name);
      m.Del(op.name);
      break;
    case 'e': {
      std::vector<std::string> names;
      for (size_t at = 0;;) {
        size_t bar = op.name.find('|', at);
        names.push_back(op.name.substr(at, bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      if (names.size() == 1) {
        h.DelEach({names[0]});
      } else {
        h.DelEach({names[0], names[1], names.back()});
        names = {names[0], names[1], names.back()};
      }
      for (const auto& n : names) m.Del(n);
      break;
    }
    case 'c':
      h.Clear();
      m.fields.clear();
      break;
  }
}

TEST(HeadersTest, FieldShapesKeepTheirOrderThroughReuse) {
  const std::string big(2000, 'v');
  const std::string longish = "a value longer than the short-string buffer of a std::string";
  struct Case {
    std::string_view what;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"repeated names, every spelling",
       {{'a', "Cookie", "a=1"}, {'a', "Host", "h"}, {'a', "cookie", "b=2"}, {'a', "COOKIE", "c=3"}}},
      {"empty values and an empty name", {{'a', "X-Empty", ""}, {'a', "", "no name"}, {'a', "x-empty", ""}}},
      {"names deleted among others",
       {{'a', "A", "1"},
        {'a', "X-Forwarded-For", "f1"},
        {'a', "B", longish},
        {'a', "x-forwarded-for", "f2"},
        {'a', "C", "3"},
        {'d', "X-FORWARDED-FOR", ""},
        {'a', "D", "4"}}},
      {"several names deleted in one pass",
       {{'a', "Forwarded", "for=x"},
        {'a', "Keep", "1"},
        {'a', "X-Real-IP", "1.2.3.4"},
        {'a', "keep", longish},
        {'a', "x-forwarded-host", "evil"},
        {'a', "Last", ""},
        {'e', "forwarded|X-Real-Ip|X-Forwarded-Host", ""}}},
      {"every field deleted, then added again",
       {{'a', "A", longish}, {'a', "a", "2"}, {'d', "A", ""}, {'a', "B", "b"}, {'a', "A", "again"}}},
      {"set replaces every spelling and goes last",
       {{'a', "Content-Type", "text/plain"},
        {'a', "X", "1"},
        {'a', "content-type", "text/html"},
        {'s', "CONTENT-TYPE", "application/json"},
        {'s', "New", longish}}},
      {"a deleted name that is not there", {{'a', "A", "1"}, {'d', "B", ""}, {'e', "C|D|E", ""}}},
      {"a large field among ordinary ones",
       {{'a', "Big", big}, {'a', "Small", "s"}, {'d', "big", ""}, {'a', "Big", "short now"}}},
      {"cleared, then fewer and shorter fields",
       {{'a', "Cookie", longish + longish},
        {'a', "X-Tarnwick-Browser-Compatibility", longish},
        {'a', "Host", "tarnwick.tailnet.test"},
        {'c', "", ""},
        {'a', "h", ""},
        {'a', "Cookie", "x"}}},
  };
  // The same fields whether the headers are new or were used for other requests before.
  Headers reused;
  for (const auto& shape : {Fields{}, Fields{{"Old-Name-Longer-Than-Fifteen", longish}, {"Old", big}, {"o", "x"}}}) {
    for (const Case& c : cases) {
      Headers fresh;
      Model m;
      reused.Clear();
      for (const auto& [n, v] : shape) reused.Add(n, v);
      reused.Clear();
      Model ignored;
      for (const Op& op : c.ops) {
        Apply(op, fresh, m);
        Apply(op, reused, ignored);
        EXPECT_EQ(fresh.fields(), m.fields) << c.what;
        EXPECT_EQ(reused.fields(), m.fields) << c.what;
      }
      // A copy has the fields, and stays apart from its source; so does a copy assigned over
      // other fields, and what a move leaves is empty.
      Headers copy = reused;
      EXPECT_EQ(copy.fields(), m.fields) << c.what;
      copy.Add("Only-In-Copy", "1");
      EXPECT_EQ(reused.fields(), m.fields) << c.what;
      Headers assigned;
      assigned.Add("Before", longish);
      assigned = reused;
      EXPECT_EQ(assigned.fields(), m.fields) << c.what;
      Headers moved = std::move(copy);
      EXPECT_EQ(moved.fields().size(), m.fields.size() + 1) << c.what;
      EXPECT_TRUE(copy.fields().empty()) << c.what;  // NOLINT(bugprone-use-after-move)
      copy.Add("After", "move");
      EXPECT_EQ(copy.fields(), (Fields{{"After", "move"}})) << c.what;
      for (const auto& [name, value] : m.fields) {
        auto first =
            std::find_if(m.fields.begin(), m.fields.end(), [&](const auto& f) { return Model::Same(f.first, name); });
        EXPECT_EQ(reused.Find(name), std::optional<std::string_view>(first->second)) << c.what << ": " << name;
        EXPECT_EQ(reused.Count(name),
                  static_cast<size_t>(std::count_if(m.fields.begin(), m.fields.end(),
                                                    [&](const auto& f) { return Model::Same(f.first, name); })))
            << c.what << ": " << name;
      }
    }
  }
}

}  // namespace
}  // namespace platform::httpmsg
