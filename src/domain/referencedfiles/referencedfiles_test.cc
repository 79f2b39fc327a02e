// Recognition, projection, text previews and native targets on files made in temp folders.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/internal.h"
#include "platform/imageasset/test_images.h"

namespace domain::referencedfiles {
namespace {

using namespace internal;
using base::testing::ErrorIs;
using base::testing::IsOk;
namespace img = platform::imageasset::testing;

// Replaces any earlier content, which lets a test reuse one file name. The stream closes on
// return, so the data is written before the code under test reads it.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Inserts the path without percent-encoding. An absolute path supplies the third slash, which
// leaves the URL's host empty.
std::string Link(const std::string& path) { return "[f](file://" + path + ")"; }

TEST(Recognition, LocalFilePath) {
  struct Case {
    const char* destination;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/u/a.txt", "/home/u/a.txt"},
      {"FILE://localhost/home/u/a.txt", "/home/u/a.txt"},
      {"file://LocalHost/a/../b/./c.txt", "/b/c.txt"},
      {"file:///a%20b.txt?x=1#frag", "/a b.txt"},
      {"file:///a/%2e%2e/b.txt", "/b.txt"},
      {"file:/a.txt", "/a.txt"},
      {"file://example.com/a.txt", std::nullopt},
      {"file://a.txt", std::nullopt},
      {"file:a.txt", std::nullopt},
      {"file:///a%00.txt", std::nullopt},
      {"file:///a%zz.txt", std::nullopt},
      {"/home/u/a.txt", std::nullopt},
      {"~/a.txt", std::nullopt},
      {"https://example.com/a.txt", std::nullopt},
      {"relative/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalFilePath(c.destination), c.path) << c.destination;
  }
}

TEST(Recognition, MarkdownCandidatesSkipCodeAndAutolinks) {
  // The two web and plain links are real links but not "file:" URLs. The angle brackets around the
  // quoted destination allow its space and do not make it an autolink, because the link itself
  // starts with a square bracket.
  std::string body =
      "See [a](file:///x/a.txt), ![img](file:///x/b.png) and [ref][r].\n\n"
      "<file:///x/auto.txt> `[c](file:///x/span.txt)`\n\n"
      "```\n[d](file:///x/block.txt)\n```\n\n"
      "    [e](file:///x/indented.txt)\n\n"
      "[web](https://example.com) [plain](/x/plain.txt)\n\n"
      "> - [quoted](<file:///x/with space.txt>)\n\n"
      "[r]: file:///x/ref.md\n";
  std::vector<std::string> paths;
  for (const Candidate& c : MarkdownCandidates(body)) paths.push_back(c.path);
  // The reference link appears where it is used, not where its target is defined at the end.
  EXPECT_THAT(paths, ::testing::ElementsAre("/x/a.txt", "/x/b.png", "/x/ref.md", "/x/with space.txt"));
}

TEST(Recognition, InputSourceBlock) {
  struct Case {
    const char* body;
    std::vector<std::string> paths;
  };
  // The first two cases show that trailing empty lines are ignored and that the header may open
  // the body. The others each break one rule: no empty line before the header, an entry without a
  // path, text after the block, no header, no block. Paths come back unexpanded, hence "~/b.txt".
  const std::vector<Case> cases = {
      {"hello\n\nInput sources:\n- @/a.txt\n- @~/b.txt\n\n", {"/a.txt", "~/b.txt"}},
      {"Input sources:\n- @/a.txt", {"/a.txt"}},
      {"hello\nInput sources:\n- @/a.txt", {}},
      {"hello\n\nInput sources:\n- @/a.txt\n- @\n", {}},
      {"hello\n\nInput sources:\n- @/a.txt\nmore text", {}},
      {"hello\n\n- @/a.txt", {}},
      {"hello", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(InputSourceBlockPaths(c.body), c.paths) << c.body;
}

TEST(Recognition, ExpandHome) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv home("HOME", dir.path().c_str());
  // HomeFolder resolves symbolic links, so the expected value must be resolved too in case the
  // temp folder lies behind one.
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(ExpandHome("~"), real);
  EXPECT_EQ(ExpandHome("~/a/../b.txt"), real + "/b.txt");
  // Another user's home is not looked up.
  EXPECT_EQ(ExpandHome("~other/b.txt"), std::nullopt);
  EXPECT_EQ(ExpandHome("rel.txt"), std::nullopt);
  EXPECT_EQ(ExpandHome("//x//y.txt"), "/x/y.txt");
  // An empty HOME counts as none, so the path is refused rather than expanded to "/b.txt".
  base::testing::ScopedEnv empty("HOME", "");
  EXPECT_EQ(ExpandHome("~/b.txt"), std::nullopt);
}

TEST(Classify, Table) {
  struct Case {
    const char* path;
    const char* kind;
    const char* presentation;
    const char* language;
  };
  // Beyond the plain kinds, the table pins the edges: the extension matches in any letter case, a
  // dot in a folder name does not count, only the last extension does, and a name that is nothing
  // but ".txt" is still text.
  const std::vector<Case> cases = {
      {"/a/B.PNG", "image", "", ""},       {"/a/notes.md", "text", "markdown", ""},
      {"/a/x.tsx", "text", "code", "tsx"}, {"/a/run.zsh", "text", "code", "shellscript"},
      {"/a/r.pdf", "pdf", "", ""},         {"/a/Makefile", "file", "", ""},
      {"/a.b/noext", "file", "", ""},      {"/a/archive.tar.gz", "file", "", ""},
      {"/a/.txt", "text", "plain", ""},
  };
  for (const Case& c : cases) {
    Classification got = Classify(c.path);
    EXPECT_EQ(got.kind, c.kind) << c.path;
    EXPECT_EQ(got.presentation, c.presentation) << c.path;
    EXPECT_EQ(got.language, c.language) << c.path;
  }
}

TEST(TextPreview, SizesAndLines) {
  base::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    size_t kept;
    bool truncated;
  };
  const size_t kMax = kTextPreviewBytes;
  // At two bytes a line, 20000 lines are only 40000 bytes, far below the byte limit, so these
  // cases exercise the line limit alone.
  std::string lines20k, lines20k1;
  for (int i = 0; i < 20000; ++i) lines20k += "l\n";
  lines20k1 = lines20k + "extra\n";
  // Over the byte limit the text is cut back to its last line feed. With none in reach nothing is
  // kept, and with 100 letters and a line feed in front exactly 101 bytes are. Reaching a limit
  // exactly does not count as truncation.
  const std::vector<Case> cases = {
      {"exact limit without line feeds", std::string(kMax, 'a'), kMax, false},
      {"one byte over without line feeds", std::string(kMax + 1, 'a'), 0, true},
      {"over the limit cut after last line feed", std::string(100, 'a') + "\n" + std::string(kMax, 'b'), 101, true},
      {"20000 lines ending the file", lines20k, lines20k.size(), false},
      {"20001 lines", lines20k1, lines20k.size(), true},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("t.txt");
    WriteFile(path, c.content);
    auto got = ReadTextPreview(path);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->bytes.size(), c.kept);
    EXPECT_EQ(got->truncated, c.truncated);
    // The reported size is that of the whole file, even when the text was cut.
    EXPECT_EQ(got->size, static_cast<int64_t>(c.content.size()));
  }
  // The explicit length keeps the bytes after the NUL, where a plain literal would stop. The
  // second string holds a byte that never occurs in UTF-8.
  for (std::string bad : {std::string("a\0b", 3), std::string("bad \xff utf8")}) {
    WriteFile(dir.Join("bad.txt"), bad);
    EXPECT_THAT(ReadTextPreview(dir.Join("bad.txt")), ErrorIs(&kErrUnavailable));
  }
}

TEST(FileChecks, OnlyRegularFilesOpen) {
  base::testing::TempDir dir;
  WriteFile(dir.Join("a.txt"), "x");
  // A plain open for reading waits until a FIFO has a writer. None exists here, so the check must
  // also return without waiting.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.Join("missing.txt"), dir.Join("dangling.txt"));
  // Two links that point at each other, so resolving either never reaches a file.
  std::filesystem::create_symlink(dir.Join("loop2.txt"), dir.Join("loop1.txt"));
  std::filesystem::create_symlink(dir.Join("loop1.txt"), dir.Join("loop2.txt"));
  std::filesystem::create_directory(dir.Join("folder.txt"));
  EXPECT_THAT(OpenRegularFile(dir.Join("a.txt")), IsOk());
  for (const char* name : {"fifo.txt", "dangling.txt", "loop1.txt", "folder.txt", "nothing.txt"}) {
    EXPECT_THAT(OpenRegularFile(dir.Join(name)), ErrorIs(&kErrUnavailable)) << name;
  }
  // A character device exists and can be read, but it is not a regular file.
  EXPECT_THAT(OpenRegularFile("/dev/null"), ErrorIs(&kErrUnavailable));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and an
// empty registry.
struct ProjectFixture : ::testing::Test {
  base::testing::TempDir dir;
  std::unique_ptr<Manager> m = Manager::New();
  std::string Path(const std::string& name) { return dir.Join(name); }
};

TEST_F(ProjectFixture, ItemsAndLinks) {
  WriteFile(Path("a.txt"), "hello\n");
  WriteFile(Path("p.png"), img::PNG(img::Gradient(30, 20)));
  WriteFile(Path("r.pdf"), "%PDF-1.4");
  // A link is keyed by its own path, not its target, so a.txt and link.txt become separate items.
  std::filesystem::create_symlink(Path("a.txt"), Path("link.txt"));
  std::filesystem::create_symlink(Path("gone.txt"), Path("dangling.txt"));
  // Eight references in all. The first three name a.txt, and the third repeats the first one's
  // href exactly.
  std::string body = "[a](file://" + Path("a.txt") + ") again [a2](file://localhost" + Path("a.txt") + ") [a](file://" +
                     Path("a.txt") + ")\n\n![p](file://" + Path("p.png") + ") " + Link(Path("r.pdf")) + " " +
                     Link(Path("link.txt")) + " " + Link(Path("dangling.txt")) + " " + Link(Path("missing.bin"));
  Projection p = m->Project({"agent", body, {}});
  ASSERT_TRUE(p.items && p.links);
  EXPECT_EQ(p.reference_limit, 20);
  // Eight references minus two repeats of a.txt leave six paths. Only the exact repeat of an href
  // is dropped from the links, which leaves seven.
  ASSERT_EQ(p.items->size(), 6u);
  const Item& text = (*p.items)[0];
  EXPECT_EQ(text.kind, "text");
  EXPECT_EQ(text.display_name, "a.txt");
  EXPECT_TRUE(text.available && text.preview_eligible && text.automatic_preview_eligible);
  EXPECT_EQ(text.byte_size, 6);
  EXPECT_EQ(text.presentation, "plain");
  EXPECT_EQ(text.download_url, "/referenced-files/" + text.capability);
  // Three characters of prefix and 32 of encoded random bytes.
  EXPECT_EQ(text.capability.size(), 35u);
  EXPECT_TRUE(text.capability.starts_with("rf_"));
  // Only images get a version here; the text item's stays empty.
  EXPECT_EQ(text.preview_version, "");
  // Two hrefs to one file: one item, two links with the same capability.
  ASSERT_EQ(p.links->size(), 7u);
  EXPECT_EQ((*p.links)[0].capability, (*p.links)[1].capability);
  EXPECT_EQ((*p.links)[1].href, "file://localhost" + Path("a.txt"));
  EXPECT_EQ((*p.links)[0].native_action, "reveal");
  EXPECT_EQ((*p.links)[0].browser_action, "download");
  const Item& image = (*p.items)[1];
  EXPECT_EQ(image.kind, "image");
  EXPECT_EQ(image.preview_version.size(), 64u);
  EXPECT_TRUE(image.preview_eligible && image.automatic_preview_eligible);
  const Item& pdf = (*p.items)[2];
  EXPECT_EQ(pdf.kind, "pdf");
  EXPECT_TRUE(pdf.available);
  // A PDF can be available without having a preview.
  EXPECT_FALSE(pdf.preview_eligible);
  const Item& link = (*p.items)[3];
  EXPECT_TRUE(link.is_symbolic_link && link.available);
  EXPECT_EQ(link.resolved_path, std::filesystem::canonical(Path("a.txt")).string());
  const Item& dangling = (*p.items)[4];
  // The link itself is still recognised when its target is gone, but there is no resolved path to
  // report.
  EXPECT_TRUE(dangling.is_symbolic_link);
  EXPECT_FALSE(dangling.available);
  EXPECT_EQ(dangling.resolved_path, "");
  // Listed although it is missing, because a Markdown link names it. As a mere input source it
  // would be dropped, as the next test shows.
  const Item& missing = (*p.items)[5];
  EXPECT_EQ(missing.kind, "file");
  EXPECT_FALSE(missing.available);

  // Projected again while the registry holds the records: the same capabilities.
  Projection again = m->Project({"agent", body, {}});
  // The second call finds the same path, kind and rights on record, so URLs handed out earlier
  // stay valid.
  EXPECT_EQ((*again.items)[0].capability, text.capability);

  // JSON form: absent lists for an author that is not projected.
  EXPECT_EQ(MUST(base::json::Marshal(m->Project({"system", body, {}}))),
            R"({"items":null,"links":null,"omittedCount":0,"referenceLimit":0})");
}

TEST_F(ProjectFixture, UserInputSources) {
  // Makes "~/home.md" in the body lead to the file written below.
  base::testing::ScopedEnv home("HOME", dir.path().c_str());
  std::string real = std::filesystem::canonical(dir.path()).string();
  WriteFile(Path("in.txt"), "x");
  WriteFile(Path("home.md"), "x");
  std::filesystem::create_directory(Path("folder"));
  // The second entry names another user's home and is refused. The third is absolute but has an
  // unrecognised kind and no file, so it yields no item.
  std::string body = "look\n\nInput sources:\n- @~/home.md\n- @~other/x.txt\n- @/nope/unknown.bin\n";
  // Only the first source survives: the second is a folder, the third is relative, and the last is
  // missing and of unrecognised kind.
  std::vector<InputSource> sources = {
      {"file", Path("in.txt")}, {"folder", Path("folder")}, {"file", "relative.txt"}, {"file", Path("missing.bin")}};
  Projection user = m->Project({"user", body, sources});
  std::vector<std::string> paths;
  for (const Item& i : *user.items) paths.push_back(i.reference_path);
  // The attached sources come before the paths of the body's block. The home path is resolved,
  // while the attached path is only cleaned.
  EXPECT_THAT(paths, ::testing::ElementsAre(std::filesystem::path(Path("in.txt")).lexically_normal().string(),
                                            real + "/home.md"));
  // Input sources have no href, so there is nothing to link.
  EXPECT_TRUE(user.links->empty());
  // Agents' messages have no input sources.
  EXPECT_TRUE(m->Project({"agent", body, sources}).items->empty());
}

TEST_F(ProjectFixture, TwentyPathLimit) {
  std::string body;
  // None of these files exists, yet each counts: a missing file of a known kind still becomes an
  // item.
  for (int i = 0; i < 22; ++i) body += Link(Path("f" + std::to_string(i) + ".txt")) + "\n";
  // f20 is already left out and must not be counted twice. f0 is within the limit, so its new href
  // adds a link but no item.
  body += Link(Path("f20.txt")) + " [again](file://localhost" + Path("f0.txt") + ")\n";
  Projection p = m->Project({"task", body, {}});
  EXPECT_EQ(p.items->size(), 20u);
  // f0 to f19 fill the twenty places, which leaves out f20 and f21.
  EXPECT_EQ(p.omitted_count, 2);
  // Twenty first links and the second href of f0.
  ASSERT_EQ(p.links->size(), 21u);
  EXPECT_EQ(p.links->back().reference_path, Path("f0.txt"));
}

TEST_F(ProjectFixture, AutomaticTextBudget) {
  struct Case {
    const char* name;
    int files;
    size_t size;
    int automatic;
  };
  // Eight files of 1 MiB reach the 8 MiB budget exactly, which is still allowed, and the ninth
  // does not fit. In the second case each file costs only the preview limit, not its full size, so
  // four fit and the fifth does not.
  const std::vector<Case> cases = {
      {"nine 1 MiB files", 9, 1024 * 1024, 8},
      {"five files over 2 MiB", 5, kTextPreviewBytes + 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (int i = 0; i < c.files; ++i) {
      // The first four letters of the case name, "nine" or "five", keep the files of the two cases
      // apart in the shared folder.
      std::string path = Path(std::string(c.name).substr(0, 4) + std::to_string(i) + ".txt");
      WriteFile(path, std::string(c.size, 'a'));
      body += Link(path) + "\n";
    }
    Projection p = m->Project({"agent", body, {}});
    int automatic = 0;
    for (const Item& i : *p.items) {
      // The budget decides only about automatic previews; files beyond it can still be previewed.
      EXPECT_TRUE(i.preview_eligible);
      automatic += i.automatic_preview_eligible;
    }
    EXPECT_EQ(automatic, c.automatic);
    // Files are charged in the order of their links, so the last one misses out.
    EXPECT_FALSE(p.items->back().automatic_preview_eligible);
  }
}

TEST_F(ProjectFixture, InputSourcePreviewIsPreviewOnly) {
  WriteFile(Path("p.png"), img::PNG(img::Gradient(8, 8)));
  WriteFile(Path("t.txt"), "x");
  auto item = m->ProjectInputSourcePreview({"file", Path("p.png")});
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->automatic_preview_eligible);
  // This item grants no download, so it offers no URL for one.
  EXPECT_EQ(item->download_url, "");
  Projection p = m->Project({"agent", Link(Path("p.png")), {}});
  // The same file has two records, because the rights are part of what a capability is issued for.
  EXPECT_NE((*p.items)[0].capability, item->capability);
  EXPECT_THAT(m->registry().Resolve(item->capability, kDownload), ErrorIs(&kErrUnavailable));
  EXPECT_THAT(m->registry().Resolve(item->capability, kPreview), IsOk());
  // Refused in turn: not an image, not a file source, not an absolute path.
  EXPECT_FALSE(m->ProjectInputSourcePreview({"file", Path("t.txt")}));
  EXPECT_FALSE(m->ProjectInputSourcePreview({"folder", Path("p.png")}));
  EXPECT_FALSE(m->ProjectInputSourcePreview({"file", "p.png"}));
}

TEST_F(ProjectFixture, PreviewAndNativeTarget) {
  WriteFile(Path("a.txt"), "hello");
  // The explicit length is needed because the data starts with a NUL byte.
  WriteFile(Path("b.bin"), std::string("\0\1", 2));
  WriteFile(Path("bad.txt"), std::string("\0", 1));
  // bad.txt counts as text by its name; its content is what makes it unreadable as text.
  Projection p = m->Project({"agent", Link(Path("a.txt")) + Link(Path("b.bin")) + Link(Path("bad.txt")), {}});
  const std::string text = (*p.items)[0].capability, bin = (*p.items)[1].capability, bad = (*p.items)[2].capability;
  auto ctx = base::Context::Background();
  auto preview = m->Preview(ctx, text);
  ASSERT_THAT(preview, IsOk());
  EXPECT_EQ(preview->text, "hello");
  EXPECT_EQ(preview->media_type, "text/plain; charset=utf-8");
  EXPECT_THAT(m->Preview(ctx, bin), ErrorIs(&kErrUnavailable));
  // The capability itself is valid, so the refusal comes only when the content is read.
  EXPECT_THAT(m->Preview(ctx, bad), ErrorIs(&kErrUnavailable));
  EXPECT_THAT(m->Preview(ctx, "rf_unknown"), ErrorIs(&kErrUnavailable));
  // A file of unrecognised kind has no text preview but can still be revealed.
  EXPECT_EQ(MUST(m->NativeTarget(ctx, bin, "reveal")), Path("b.bin"));
  EXPECT_EQ(MUST(m->NativeTarget(ctx, text, "open")), Path("a.txt"));
  EXPECT_THAT(m->NativeTarget(ctx, text, "delete"), ErrorIs(&kErrUnavailable));
  // The capability outlives the file, so both calls must notice the loss by checking the disk
  // again.
  std::filesystem::remove(Path("a.txt"));
  EXPECT_THAT(m->NativeTarget(ctx, text, "open"), ErrorIs(&kErrUnavailable));
  EXPECT_THAT(m->Preview(ctx, text), ErrorIs(&kErrUnavailable));
}

TEST(Registry, LeastRecentlyUsedAt1024) {
  Registry r;
  std::string first = r.Issue("/f0", "text", 15);
  std::string second = r.Issue("/f1", "text", 15);
  // Fills the registry to its limit without dropping anything, which leaves f0 as the oldest
  // record and f1 as the next.
  for (int i = 2; i < 1024; ++i) r.Issue("/f" + std::to_string(i), "text", 15);
  EXPECT_EQ(r.size(), 1024u);
  // Using the first moves it to the front, so the second is the one dropped next.
  EXPECT_EQ(r.Issue("/f0", "text", 15), first);
  // Record 1025 pushes out the one used longest ago. That is now f1, since f0 was just used.
  r.Issue("/new", "text", 15);
  EXPECT_EQ(r.size(), 1024u);
  EXPECT_THAT(r.Resolve(first, kPreview), IsOk());
  EXPECT_THAT(r.Resolve(second, kPreview), ErrorIs(&kErrUnavailable));
  // A dropped scope gets a fresh capability.
  EXPECT_NE(r.Issue("/f1", "text", 15), second);
  // Rights: a preview-only scope is a different capability and grants nothing else.
  std::string preview = r.Issue("/f0", "image", kPreview);
  // Asks for several rights at once; the record holds none of them, so the lookup fails even
  // though the capability exists.
  EXPECT_THAT(r.Resolve(preview, kOpen | kReveal | kDownload), ErrorIs(&kErrUnavailable));
}

}  // namespace
}  // namespace domain::referencedfiles
