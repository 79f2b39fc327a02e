/*
 * Drives Root, Filesystem and ValidName against real folders, links and pipes under a temporary
 * directory, and compares error messages as well as results. The RootTest fixture opens a Root on
 * one folder and puts a second folder beside it, so a test can tell whether an operation reached
 * outside by looking there afterwards. Files are planted and checked through std::filesystem and
 * the base testing helpers, which do not pass through the Root under test. The races are made
 * repeatable by seam hooks that change the disk at a chosen point inside an operation. The hook is
 * shared state that outlives a single call, so a test clears it or leaves that to TearDown.
 */
#include "platform/rootedfs/rootedfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/rootedfs/seam.h"

namespace platform::rootedfs {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::WriteFileOrDie;
using ::testing::StartsWith;

// Keeps the text before the first line break, for errors that carry further causes on later lines.
// Without a line break, find gives npos and substr returns the whole message.
std::string FirstLine(const base::Error& err) {
  std::string text = err.Message();
  return text.substr(0, text.find('\n'));
}

// A Root over <tmp>/root, beside a folder <tmp>/outside holding a secret.
class RootTest : public ::testing::Test {
 protected:
  // The umask is set before any folder is made, because the folder modes checked later depend on
  // it: create_directories asks for 0777, and 022 leaves 0755.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(RootPath());
    // The outside folder is never created on its own; writing the file brings it into being.
    WriteFileOrDie(dir_.Join("outside/secret"), "secret");
    root_ = MUST(Root::Open(RootPath()));
  }
  void TearDown() override {
    // Hooks capture locals of the test by reference, and a failed ASSERT can return before the
    // test clears its hook. Clearing it here keeps a later test from calling into variables that
    // are gone.
    seam::SetHook(nullptr);
    EXPECT_THAT(root_.Close(), IsOk());
  }
  std::string RootPath() const { return dir_.Join("root"); }
  std::string In(std::string_view name) const { return RootPath() + "/" + std::string(name); }

  // Members are destroyed in reverse order, so root_ goes before the directory it was opened on.
  base::testing::TempDir dir_;
  Root root_;
};

TEST(ValidNameTest, RefusesNamesThatLeaveOrBlurTheFolder) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Names such as "..a" and ".c" are accepted because only components that are exactly "." or ".."
  // are refused. "\xff" fails as it is not valid UTF-8.
  const Case kCases[] = {
      {".", true},     {"a", true},       {"a/b/c", true}, {"..a", true},   {"a.b/.c", true},
      {"", false},     {"/a", false},     {"a/", false},   {"a//b", false}, {"..", false},
      {"../a", false}, {"a/../b", false}, {"a/..", false}, {"./a", false},  {"a/./b", false},
      {"a\\b", false}, {"\xff", false},   {"/", false},    {"a/.", false},  {"x\0y", false},
  };
  for (const Case& c : kCases) {
    // A string_view made from the literal "x\0y" stops at the NUL and holds just "x", and so does
    // the literal on the right of the comparison. A match therefore means this row, and length 3
    // brings back the bytes x, NUL, y from the literal. A new row named plain "x" would match too
    // and be read past its end.
    std::string name(c.name.data(), c.name == "x\0y" ? 3 : c.name.size());
    EXPECT_EQ(ValidName(name), c.want) << base::Quote(name);
  }
  // Checks the NUL case again with an explicit length, independent of the trick in the loop.
  EXPECT_FALSE(ValidName(std::string("x\0y", 3)));
}

// The wording differs by operation: ReadDir and MkdirAll speak of a directory path, the others of
// a relative path, and ReadFile puts its own prefix in front.
TEST_F(RootTest, RefusesInvalidNamesBeforeTouchingAnything) {
  const std::string_view kNames[] = {"/etc/passwd", "../outside/secret", "a/../../outside", "a/./b", "a//b", "a/", "",
                                     "a\\b"};
  for (std::string_view name : kNames) {
    SCOPED_TRACE(name);
    std::string q = base::Quote(name);
    EXPECT_THAT(root_.ReadFile(name),
                ErrorText("rootedfs: open regular file " + q + ": rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.OpenFile(name), ErrorText("rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.WriteFile(name, "x", 0644), ErrorText("rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.Symlink("x", name), ErrorText("rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.Remove(name), ErrorText("rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.Inspect(name), ErrorText("rootedfs: invalid relative path " + q));
    EXPECT_THAT(root_.ReadDir(name), ErrorText("rootedfs: invalid directory path " + q));
    EXPECT_THAT(root_.MkdirAll(name, 0755), ErrorText("rootedfs: invalid directory path " + q));
  }
  // WriteFile, Symlink and MkdirAll could each have left a parent folder behind for a name like
  // "a/./b"; an empty root shows that the name was refused first.
  EXPECT_TRUE(fs::is_empty(RootPath()));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("outside/secret")), "secret");
}

TEST_F(RootTest, DotNamesTheRootItself) {
  WriteFileOrDie(In("f"), "x");
  auto opened = root_.OpenFile(".");
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(opened->Stat()->mode.IsDir());
  auto entries = root_.ReadDir(".");
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f");
  auto entry = root_.Inspect(".");
  ASSERT_THAT(entry, IsOk());
  EXPECT_TRUE(entry->IsDir());
  // 0755 is what SetUp's umask leaves of 0777.
  EXPECT_EQ(entry->Mode().perm, 0755u);
  // "." is good for opening, listing and inspecting, but not where an operation needs an entry
  // inside a parent folder, so these four refuse it as a name.
  const std::string kInvalid = "rootedfs: invalid relative path \".\"";
  EXPECT_THAT(root_.Remove("."), ErrorText(kInvalid));
  EXPECT_THAT(root_.Readlink("."), ErrorText(kInvalid));
  EXPECT_THAT(root_.WriteFile(".", "x", 0644), ErrorText(kInvalid));
  EXPECT_THAT(root_.Symlink("x", "."), ErrorText(kInvalid));
}

TEST_F(RootTest, NeverFollowsLinks) {
  fs::create_directories(In("inside"));
  WriteFileOrDie(In("inside/f"), "in");
  fs::create_directory_symlink(dir_.Join("outside"), In("out"));
  // This link stays inside the Root, yet it is refused just like the one leading out: the rule is
  // about links, not about where they end.
  fs::create_directory_symlink("inside", In("alias"));
  fs::create_symlink(dir_.Join("outside/secret"), In("filelink"));

  for (std::string_view name : {"out/secret", "alias/f"}) {
    SCOPED_TRACE(name);
    auto read = root_.ReadFile(name);
    // Only the first line is compared, and it names the folder part: for "out/secret", substr up
    // to the slash gives "out".
    EXPECT_THAT(read, ::testing::Property(&base::Result<File>::error, ::testing::Truly([&](const base::Error& e) {
                  return FirstLine(e) == "rootedfs: open regular file " + base::Quote(name) +
                                             ": rootedfs: inspect directory " +
                                             base::Quote(name.substr(0, name.find('/')));
                })));
    // The added "x" makes a name that does not exist yet, such as "out/secretx", so the refusal
    // must come from the link and not from an existing file.
    EXPECT_THAT(root_.WriteFile(std::string(name) + "x", "x", 0644), ::testing::Truly([&](const base::Error& e) {
                  return FirstLine(e) ==
                         "rootedfs: inspect directory " + base::Quote(std::string(name.substr(0, name.find('/'))));
                }));
  }
  EXPECT_THAT(
      root_.ReadFile("filelink"),
      ErrorText("rootedfs: open regular file \"filelink\": rootedfs: \"filelink\" is not a regular file or directory"));
  EXPECT_THAT(root_.OpenFile("filelink"), ErrorText("rootedfs: \"filelink\" is not a regular file or directory"));
  EXPECT_EQ(*root_.Readlink("filelink"), dir_.Join("outside/secret"));
  EXPECT_THAT(root_.Readlink("inside/f"), ErrorText("rootedfs: \"inside/f\" is not a symbolic link"));
  auto entry = root_.Inspect("out");
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->Mode().type, FileType::kSymlink);

  // Removing a link removes the link, never what it points to.
  EXPECT_THAT(root_.Remove("out"), IsOk());
  // The secret is read back next, which would fail if Remove had gone through this link to its
  // target.
  EXPECT_THAT(root_.Remove("filelink"), IsOk());
  EXPECT_EQ(ReadFileOrDie(dir_.Join("outside/secret")), "secret");
  EXPECT_EQ(fs::directory_iterator(dir_.Join("outside"))->path().filename(), "secret");
}

TEST_F(RootTest, ReadsWritesAndRemoves) {
  // 0640 has no bits in common with the umask 022, so the file mode comes through unchanged, while
  // the missing parents get 0755.
  ASSERT_THAT(root_.WriteFile("a/b/c.txt", "hello", 0640), IsOk());
  EXPECT_EQ(fs::status(In("a")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(In("a/b")).permissions(), fs::perms(0755));
  auto file = root_.ReadFile("a/b/c.txt");
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->content, "hello");
  EXPECT_EQ(file->mode, (FileMode{FileType::kRegular, 0640}));

  // An existing name is never replaced, a link included.
  EXPECT_THAT(root_.WriteFile("a/b/c.txt", "other", 0644),
              ErrorText("rootedfs: create regular file \"a/b/c.txt\": open a/b/c.txt: file exists"));
  EXPECT_EQ(ReadFileOrDie(In("a/b/c.txt")), "hello");
  // Seen from root/l, the target resolves to outside/new, which does not exist. The link dangles,
  // so a create that followed it would make a file outside; the write below must instead report
  // that the name exists.
  ASSERT_THAT(root_.Symlink("../../outside/new", "l/ink"), IsOk());
  EXPECT_EQ(*root_.Readlink("l/ink"), "../../outside/new");
  EXPECT_THAT(root_.WriteFile("l/ink", "x", 0644), ErrorIs(&base::kErrExist));
  EXPECT_FALSE(fs::exists(dir_.Join("outside/new")));

  EXPECT_THAT(root_.ReadFile("a/b"), ErrorText("rootedfs: \"a/b\" is not a regular file"));
  EXPECT_THAT(root_.Remove("a"), ErrorText("rootedfs: remove \"a\": remove a: directory not empty"));
  auto missing = root_.Remove("a/nothing");
  EXPECT_THAT(missing, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(missing, ErrorText("rootedfs: remove \"a/nothing\": remove a/nothing: no such file or directory"));
  EXPECT_THAT(root_.Remove("a/b/c.txt"), IsOk());
  // Works only now that c.txt is gone, since Remove takes empty directories only.
  EXPECT_THAT(root_.Remove("a/b"), IsOk());
  EXPECT_FALSE(fs::exists(In("a/b")));

  ASSERT_THAT(root_.MkdirAll("m/n/o", 0700), IsOk());
  EXPECT_EQ(fs::status(In("m/n/o")).permissions(), fs::perms(0700));
  // The second call finds every folder in place and must still succeed.
  EXPECT_THAT(root_.MkdirAll("m/n/o", 0700), IsOk());
}

TEST_F(RootTest, CreatesFilesPieceByPieceAndSyncsWithoutFollowingLinks) {
  ::umask(077);  // the mode asked for holds whatever the umask
  // Run under umask 077, which would cut 0664 down to 0600 if the mode were left to the open call
  // alone. The umask is put back before any assertion can leave the test.
  auto file = root_.CreateFile("n/e/w.bin", 0664);
  ::umask(022);
  ASSERT_THAT(file, IsOk());
  // The empty piece in the middle must succeed and add nothing.
  for (std::string_view piece : {"first ", "", "second"}) ASSERT_THAT(file->Write(piece), IsOk());
  EXPECT_THAT(file->Sync(), IsOk());
  EXPECT_THAT(file->Close(), IsOk());
  // A closed file reports kErrClosed rather than writing to a descriptor number that may since
  // belong to something else.
  EXPECT_THAT(file->Write("late"), ErrorIs(&base::kErrClosed));
  EXPECT_EQ(ReadFileOrDie(In("n/e/w.bin")), "first second");
  EXPECT_EQ(fs::status(In("n/e/w.bin")).permissions(), fs::perms(0664));
  for (std::string_view name : {"n/e/w.bin", "n/e", "."}) EXPECT_THAT(root_.Sync(name), IsOk()) << name;

  // Never over an existing name, nor through or onto a link.
  fs::create_directory_symlink(dir_.Join("outside"), In("out"));
  fs::create_symlink(dir_.Join("outside/secret"), In("filelink"));
  EXPECT_THAT(root_.CreateFile("n/e/w.bin", 0644), ErrorIs(&base::kErrExist));
  EXPECT_THAT(root_.CreateFile("filelink", 0644), ErrorIs(&base::kErrExist));
  EXPECT_EQ(FirstLine(root_.CreateFile("out/x", 0644).error()), "rootedfs: inspect directory \"out\"");
  EXPECT_THAT(root_.Sync("filelink"), ErrorText("rootedfs: \"filelink\" is not a regular file or directory"));
  EXPECT_THAT(root_.Sync("missing"), ErrorIs(&base::kErrNotExist));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("outside/secret")), "secret");
  EXPECT_FALSE(fs::exists(dir_.Join("outside/x")));
}

TEST_F(RootTest, MissingComponentsStayTestable) {
  auto entry = root_.Inspect("x/y/z");
  EXPECT_THAT(entry, ErrorIs(&base::kErrNotExist));
  // The message names the whole parent path "x/y", although "x" is already missing, and the cause
  // stays testable with ErrorIs through the added text.
  EXPECT_EQ(FirstLine(entry.error()), "rootedfs: inspect directory \"x/y\"");
  auto last = root_.Inspect("missing");
  EXPECT_THAT(last, ErrorText("rootedfs: inspect \"missing\": lstat missing: no such file or directory"));
  EXPECT_THAT(last, ErrorIs(&base::kErrNotExist));
}

TEST_F(RootTest, ListsSortedByBytesWithTypes) {
  WriteFileOrDie(In("d/a"), "");
  WriteFileOrDie(In("d/B"), "");
  fs::create_directories(In("d/c"));
  ASSERT_EQ(::mkfifo(In("d/p").c_str(), 0600), 0);
  fs::create_symlink("a", In("d/l"));
  auto entries = root_.ReadDir("d");
  ASSERT_THAT(entries, IsOk());
  std::vector<std::pair<std::string, FileType>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  // Byte order puts "B" (0x42) before "a" (0x61), where an order ignoring case would not. The link
  // is listed as a link, not as the regular file it points to.
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair{std::string("B"), FileType::kRegular},
                                          std::pair{std::string("a"), FileType::kRegular},
                                          std::pair{std::string("c"), FileType::kDirectory},
                                          std::pair{std::string("l"), FileType::kSymlink},
                                          std::pair{std::string("p"), FileType::kNamedPipe}));
  // Opening a pipe for reading can wait for a writer, so it has to be turned down by type.
  EXPECT_THAT(root_.OpenFile("d/p"), ErrorText("rootedfs: \"d/p\" is not a regular file or directory"));
  EXPECT_THAT(root_.ReadDir("d/a"), ::testing::Truly([](const base::Result<std::vector<DirEntry>>& r) {
                return !r.ok() && FirstLine(r.error()) == "rootedfs: inspect directory \"d/a\"";
              }));
}

TEST_F(RootTest, DirectorySwappedDuringTheWalkIsRefused) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string& dir, const std::string& outside)> swap;
  };
  const Case kCases[] = {
      {"link to outside",
       [](const std::string& dir, const std::string& outside) {
         // Renaming keeps the original folder alive, so its inode number cannot be given to the
         // replacement, and comparing identities tells the two apart.
         fs::rename(dir, dir + ".old");
         fs::create_directory_symlink(outside, dir);
       }},
      {"another folder",
       [](const std::string& dir, const std::string& outside) {
         fs::rename(dir, dir + ".old");
         fs::create_directories(dir);
         WriteFileOrDie(dir + "/secret", "planted");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // After the first case "a" is a link to the outside folder; remove_all deletes the link itself
    // and leaves the target's content alone.
    fs::remove_all(In("a"));
    fs::remove_all(In("a.old"));
    WriteFileOrDie(In("a/secret"), "mine");
    bool fired = false;
    seam::SetHook([&](seam::Point point, std::string_view name) {
      // The swap runs once, between the lookup of "a" and its opening. The flag stops a second
      // call from renaming the replacement.
      if (point != seam::Point::kBeforeOpen || name != "a" || fired) return;
      fired = true;
      c.swap(In("a"), dir_.Join("outside"));
    });
    auto read = root_.ReadFile("a/secret");
    seam::SetHook(nullptr);
    // Without this check the test could pass on some other error, with the swap never having
    // happened.
    ASSERT_TRUE(fired);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(FirstLine(read.error()),
              "rootedfs: open regular file \"a/secret\": rootedfs: directory \"a\" changed while opening");
  }
}

TEST_F(RootTest, FileSwappedBeforeOpenOrChangedWhileReadIsRefused) {
  WriteFileOrDie(In("f"), "data");
  // A named pipe in the file's place must neither block nor be read.
  seam::SetHook([&](seam::Point point, std::string_view name) {
    if (point != seam::Point::kBeforeOpen || name != "f") return;
    fs::remove(In("f"));
    ASSERT_EQ(::mkfifo(In("f").c_str(), 0644), 0);
  });
  auto swapped = root_.OpenFile("f");
  seam::SetHook(nullptr);
  EXPECT_FALSE(swapped.ok());
  EXPECT_EQ(FirstLine(swapped.error()), "rootedfs: \"f\" changed while opening");

  WriteFileOrDie(In("g"), "data");
  seam::SetHook([&](seam::Point point, std::string_view name) {
    // Grows the file from 4 to 8 bytes once its content has been read, so returning the bytes in
    // hand would pass off a stale copy as the whole file.
    if (point == seam::Point::kAfterRead) {
      int fd = ::open(In("g").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "more", 4), 4);
      ::close(fd);
    }
  });
  EXPECT_THAT(root_.ReadFile("g"), ErrorText("rootedfs: file \"g\" changed while reading"));
}

TEST_F(RootTest, GenericWalkStaysInside) {
  WriteFileOrDie(In("a/b/c"), "");
  WriteFileOrDie(In("z"), "");
  fs::create_directory_symlink(dir_.Join("outside"), In("a/out"));
  Filesystem view = root_.FS();
  std::vector<std::string> seen;
  // Held in a std::function so that the lambda can call itself through the captured variable. An
  // ASSERT inside it ends only the current call, not the test.
  std::function<void(const std::string&)> walk = [&](const std::string& name) {
    auto entries = view.ReadDir(name);
    ASSERT_THAT(entries, IsOk());
    for (const DirEntry& e : *entries) {
      // Children of "." are named without a prefix, since "./a" is not a valid name.
      std::string child = name == "." ? e.name : name + "/" + e.name;
      seen.push_back(child);
      if (e.IsDir()) walk(child);
    }
  };
  walk(".");
  // "a/out" is listed but not entered: its type is a link, so IsDir is false and nothing from
  // outside appears.
  EXPECT_THAT(seen, ::testing::ElementsAre("a", "a/b", "a/b/c", "a/out", "z"));
  EXPECT_THAT(view.Open("a/out/secret"), ::testing::Truly([](const base::Result<OpenedFile>& r) {
                return !r.ok() && FirstLine(r.error()) == "rootedfs: inspect directory \"a/out\"";
              }));
}

TEST(RootOpenTest, RefusesWhatIsNoDirectory) {
  base::testing::TempDir dir;
  fs::create_directories(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  WriteFileOrDie(dir.Join("file"), "");
  // Refused even though the link leads to a real directory: the path given must itself be one.
  EXPECT_THAT(Root::Open(dir.Join("link")),
              ErrorText("rootedfs: root " + base::Quote(dir.Join("link")) + " is not a directory"));
  EXPECT_THAT(Root::Open(dir.Join("file")),
              ErrorText("rootedfs: root " + base::Quote(dir.Join("file")) + " is not a directory"));
  auto missing = Root::Open(dir.Join("none"));
  EXPECT_THAT(missing, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(missing, ErrorText("rootedfs: open root: lstat " + dir.Join("none") + ": no such file or directory"));

  // A default Root has no handle. The name "a" is valid, so the failure comes from the walk's
  // starting directory, reported as ".", and Close has nothing to do.
  Root unusable;
  EXPECT_THAT(unusable.ReadFile("a"),
              ErrorText("rootedfs: open regular file \"a\": rootedfs: invalid directory path \".\""));
  EXPECT_THAT(unusable.ReadDir("."), ErrorText("rootedfs: invalid directory path \".\""));
  EXPECT_THAT(unusable.Close(), IsOk());
}

}  // namespace
}  // namespace platform::rootedfs
