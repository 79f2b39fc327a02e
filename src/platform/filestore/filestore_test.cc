#include "platform/filestore/filestore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::filestore {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

struct Inner {
  bool on = false;
};
TW_JSON_FIELDS(Inner, base::json::Field("on", &Inner::on))

struct Rec {
  std::string name;
  int64_t n = 0;
  Inner inner;
  std::map<std::string, int> tags;
};
TW_JSON_FIELDS(Rec, base::json::Field("name", &Rec::name), base::json::Field("n", &Rec::n),
               base::json::Field("inner", &Rec::inner), base::json::Field("tags", &Rec::tags))

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReadJSONFileTest, AcceptsExactlyOneRecord) {
  TempDir dir;
  const struct {
    const char* name;
    const char* content;
    const char* error;  // nullptr: success
    const base::Sentinel* is = nullptr;
  } kCases[] = {
      {"blanks after", "{\"name\":\"a\",\"N\":3}  \n\n\t", nullptr},
      {"two records", "{\"name\":\"a\"}\n{\"name\":\"b\"}\n", "file contains data after JSON record: <nil>"},
      {"stray letter", "{\"name\":\"a\"} x",
       "file contains data after JSON record: invalid character 'x' looking for beginning of value"},
      {"cut second value", "{} {\"a\":", "file contains data after JSON record: unexpected EOF"},
      {"empty", "", "EOF", &base::kErrEOF},
      {"only blanks", " \n", "EOF", &base::kErrEOF},
      {"cut record", "{\"name\":", "unexpected EOF", &base::kErrUnexpectedEOF},
      {"wrong type", "{\"n\":\"three\"}", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("rec.json");
    WriteFileOrDie(path, c.content);
    base::Result<Rec> got = ReadJSONFile<Rec>(path);
    if (std::string_view(c.name) == "wrong type") {
      EXPECT_THAT(got.error().Message(), testing::HasSubstr("cannot unmarshal string"));
    } else if (c.error == nullptr) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->name, "a");
      EXPECT_EQ(got->n, 3);
    } else {
      EXPECT_THAT(got, ErrorText(c.error));
      if (c.is != nullptr) {
        EXPECT_THAT(got, ErrorIs(c.is));
      } else {
        EXPECT_FALSE(base::Is(got.error(), base::kErrUnexpectedEOF));
      }
    }
  }
  std::string missing = dir.Join("missing.json");
  base::Result<Rec> got = ReadJSONFile<Rec>(missing);
  EXPECT_THAT(got, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(got, ErrorText("open " + missing + ": no such file or directory"));
}

TEST(WriteJSONFileTest, IndentsByTwoAndEndsWithOneNewline) {
  TempDir dir;
  std::string path = dir.Join("rec.json");
  Rec rec{.name = "<a&b>", .n = 7, .inner = {.on = true}, .tags = {{"z", 1}, {"a", 2}}};
  ASSERT_THAT(WriteJSONFile(path, rec, 0600), IsOk());
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n"
            "  \"name\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"n\": 7,\n"
            "  \"inner\": {\n"
            "    \"on\": true\n"
            "  },\n"
            "  \"tags\": {\n"
            "    \"a\": 2,\n"
            "    \"z\": 1\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  Rec back = MUST(ReadJSONFile<Rec>(path));
  EXPECT_EQ(back.name, "<a&b>");
  EXPECT_EQ(back.tags, rec.tags);

  base::Error err = WriteJSONFile(dir.Join("no/such/rec.json"), rec, 0600);
  EXPECT_THAT(err, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(err.Message(), testing::StartsWith("atomicfile: create temporary file: "));
}

TEST(AppendJSONLTest, CreatesFolderChainAndAppendsCompactLines) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  std::string path = dir.Join("a/b/day.jsonl");
  ASSERT_THAT(AppendJSONL(path, Rec{.name = "one"}, 0640), IsOk());
  ASSERT_THAT(AppendJSONL(path, Rec{.name = "two", .n = 2}, 0600), IsOk());
  ::umask(old_mask);
  EXPECT_EQ(ReadFileOrDie(path),
            "{\"name\":\"one\",\"n\":0,\"inner\":{\"on\":false},\"tags\":{}}\n"
            "{\"name\":\"two\",\"n\":2,\"inner\":{\"on\":false},\"tags\":{}}\n");
  EXPECT_EQ(ModeOf(dir.Join("a")), 0755u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0755u);
  EXPECT_EQ(ModeOf(path), 0640u);

  // A file where a folder is needed is refused, and so is a folder where the file goes.
  WriteFileOrDie(dir.Join("plain"), "x");
  EXPECT_THAT(AppendJSONL(dir.Join("plain/day.jsonl"), Rec{}, 0644),
              ErrorText("mkdir " + dir.Join("plain") + ": not a directory"));
  EXPECT_THAT(AppendJSONL(dir.Join("a"), Rec{}, 0644), ErrorText("open " + dir.Join("a") + ": is a directory"));
}

TEST(AppendJSONLTest, ConcurrentAppendersNeverShareALine) {
  TempDir dir;
  std::string path = dir.Join("day.jsonl");
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Rec rec{.name = std::string(5000 + t * 100, static_cast<char>('a' + t)), .n = t};
        EXPECT_THAT(AppendJSONL(path, rec, 0644), IsOk());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> counts(kThreads, 0);
  ASSERT_THAT(ScanJSONL<Rec>(path, 1 << 20,
                             [&](Rec rec) -> base::Error {
                               EXPECT_EQ(rec.name, std::string(5000 + rec.n * 100, static_cast<char>('a' + rec.n)));
                               ++counts[rec.n];
                               return {};
                             }),
              IsOk());
  EXPECT_THAT(counts, testing::Each(kLines));
}

// Lines are read from a pipe so that the reader's pieces are what the test decides.
class LineReaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void Feed(std::string_view data) {
    ASSERT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LineReaderTest, LimitIsInclusiveAndOversizedLinesAreConsumed) {
  Feed("123456789\n1234567890\nnext\n\nlast");
  for (size_t buffer : {size_t{4096}, size_t{3}}) {
    SCOPED_TRACE(buffer);
    if (buffer == 3) {
      // Re-feed through a fresh pipe for the small buffer.
      ::close(fds_[0]);
      ASSERT_EQ(::pipe(fds_), 0);
      Feed("123456789\n1234567890\nnext\n\nlast");
    }
    bufio::FdSource source(fds_[0], "pipe");
    bufio::Reader reader(source, buffer);
    EXPECT_EQ(MUST(ReadJSONLLine(reader, 10)), "123456789\n");
    EXPECT_THAT(ReadJSONLLine(reader, 10), ErrorIs(&kErrRecordTooLarge));
    EXPECT_EQ(MUST(ReadJSONLLine(reader, 10)), "next\n");
    EXPECT_EQ(MUST(ReadJSONLLine(reader, 10)), "\n");
    EXPECT_EQ(MUST(ReadJSONLLine(reader, 10)), "last");
    EXPECT_THAT(ReadJSONLLine(reader, 10), ErrorIs(&base::kErrEOF));
  }
}

TEST_F(LineReaderTest, OversizedLastLineWithoutNewline) {
  Feed("ok\n" + std::string(10000, 'x'));
  bufio::FdSource source(fds_[0], "pipe");
  bufio::Reader reader(source);
  EXPECT_EQ(MUST(ReadJSONLLine(reader, 100)), "ok\n");
  EXPECT_THAT(ReadJSONLLine(reader, 100), ErrorText("JSONL record exceeds the read limit"));
  EXPECT_THAT(ReadJSONLLine(reader, 100), ErrorIs(&base::kErrEOF));
}

TEST(ScanJSONLTest, SkipsDamagedLinesAndStopsOnCallbackError) {
  TempDir dir;
  std::string path = dir.Join("day.jsonl");
  WriteFileOrDie(path,
                 "{\"name\":\"first\"}\n"
                 "plain text\n"
                 "\n"
                 "{\"name\":\"" +
                     std::string(200, 'x') +
                     "\"}\n"
                     "{\"n\":\"not a number\"}\n"
                     "{\"name\":\"last\"}");
  std::vector<std::string> names;
  auto collect = [&](Rec rec) -> base::Error {
    names.push_back(rec.name);
    return {};
  };
  ASSERT_THAT(ScanJSONL<Rec>(path, 100, collect), IsOk());
  EXPECT_THAT(names, testing::ElementsAre("first", "last"));

  names.clear();
  EXPECT_THAT(ScanJSONL<Rec>(dir.Join("missing.jsonl"), 100, collect), IsOk());
  EXPECT_THAT(names, testing::IsEmpty());

  static constexpr base::Sentinel kStop{"stop"};
  int calls = 0;
  EXPECT_THAT(ScanJSONL<Rec>(path, 100,
                             [&](Rec) -> base::Error {
                               ++calls;
                               return kStop;
                             }),
              ErrorIs(&kStop));
  EXPECT_EQ(calls, 1);

  EXPECT_THAT(ScanJSONL<Rec>(dir.path(), 100, collect), ErrorText("read " + dir.path() + ": is a directory"));
}

TEST(MkdirAllTest, MakesChainAndAcceptsExisting) {
  TempDir dir;
  std::string deep = dir.Join("x/y//z/");
  ASSERT_THAT(MkdirAll(deep, 0700), IsOk());
  EXPECT_EQ(ModeOf(dir.Join("x/y/z")), 0700u);
  EXPECT_THAT(MkdirAll(deep, 0700), IsOk());
}

TEST(ReadDirTest, SortsNamesAndDoesNotFollowLinks) {
  TempDir dir;
  WriteFileOrDie(dir.Join("b.jsonl"), "");
  ASSERT_THAT(MkdirAll(dir.Join("a-folder"), 0755), IsOk());
  ASSERT_EQ(::symlink(dir.Join("a-folder").c_str(), dir.Join("c-link").c_str()), 0);
  std::vector<std::string> got;
  for (const DirEntry& e : MUST(ReadDir(dir.path()))) got.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_THAT(got, ::testing::ElementsAre("a-folder/", "b.jsonl", "c-link"));

  EXPECT_THAT(ReadDir(dir.Join("missing")), ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(ReadDir(dir.Join("b.jsonl")), ErrorText("open " + dir.Join("b.jsonl") + ": not a directory"));
}

}  // namespace
}  // namespace platform::filestore
