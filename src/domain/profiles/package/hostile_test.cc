// Archives made by another ZIP writer (Python's zipfile) from a valid package, each changed in
// one hostile way, and the message each must be refused with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/public/package/test_package.h"

namespace domain::profiles::package {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;

// The expected texts in the table leave this prefix out and the loop adds it back, so each
// comparison covers the prefix too. A new case must also be written without it.
constexpr std::string_view kPrefix = "profiles: invalid Published Profile package: ";

// Binary mode and the unformatted buffer iterator keep the archive's bytes as they are, including
// newlines and spaces. A file that cannot be opened gives an empty string rather than an error, so
// the caller has to test for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the script fills the temporary folder with the archives, and the decoder then meets
// them as plain bytes read back from disk. The names in the table must therefore match the file
// names the script writes.
TEST(HostileArchives, EachIsRefusedWithItsMessage) {
  base::testing::TempDir dir;
  testing::ToolRun made = testing::RunTool(
      "python3", {testing::SourceDir() + "/src/domain/profiles/package/testdata/hostile.py", dir.path()});
  // A machine without python3 skips the test, while a script that starts and exits with a nonzero
  // code fails it on the next line and shows its output.
  if (!made.found) GTEST_SKIP() << base::testing::MissingTool("python3 is not installed");
  ASSERT_EQ(made.code, 0) << made.output;

  const std::string not_canonical =
      "package archive is not canonical: its ZIP encoding differs from the supported Profile package format; "
      "recreate it with Tarnwick";
  // The size is fixed at 15 bytes because the three cases that call this change the same entry,
  // content/notes/readme.md. The directory case spells its message out, as its declared size is 0.
  // The limit is 8 * 1024 * 1024 = 8388608 bytes.
  auto entry_invalid = [](std::string_view name) {
    return "package archive entry is invalid: \"" + std::string(name) +
           "\" (declared size 15 bytes, limit 8388608); expected a readable regular file with matching size and "
           "checksum";
  };
  // The file is named without its extension, which the loop appends. The text is an owning string
  // because some cases share a message built at run time.
  struct Case {
    const char* file;
    std::string want;
  };
  // Messages about the ZIP layer name the entry, as in "content/notes/readme.md", while messages
  // from the path and link rules name the package path without "content/". In the link cases the
  // target is resolved from the link's own folder: "notes/state" pointing to "../state" gives
  // "state", which is a protected root name.
  const Case cases[] = {
      {"cut",
       "package archive is invalid: cannot open ZIP: zip: not a valid zip file: no end of central directory "
       "record"},
      {"trailing", not_canonical},
      {"stored", not_canonical},
      {"bad-crc", "package archive entry \"content/notes/readme.md\" cannot be read: zip: checksum error"},
      {"lying-size",
       "package archive entry \"content/notes/readme.md\" cannot be read: zip: entry data is shorter than its "
       "declared size"},
      {"wild-offset",
       "package archive entry \"content/notes/readme.md\" cannot be opened: zip: not a valid zip file: local header "
       "is missing or damaged"},
      {"empty", "package archive is invalid: manifest.json is missing from the empty archive"},
      {"manifest-second",
       "package archive is invalid: first entry is \"content/notes/readme.md\"; expected manifest.json"},
      {"reordered",
       "package archive entry is invalid: got \"content/notes/readme.md\" with 15 bytes; expected "
       "\"content/agents/main/AGENTS.md\" with 16 bytes"},
      {"directory-entry",
       "package archive entry is invalid: \"content/notes/dir/\" (declared size 0 bytes, limit 8388608); expected a "
       "readable regular file with matching size and checksum"},
      {"link-entry", entry_invalid("content/notes/readme.md")},
      {"device-entry", entry_invalid("content/notes/readme.md")},
      {"fifo-entry", entry_invalid("content/notes/readme.md")},
      {"duplicate", "file paths are not uniquely sorted: \"notes/readme.md\" follows \"notes/readme.md\""},
      {"parent-name",
       "unsafe path \"../evil\"; package paths must be relative, normalized, and contain no backslashes or parent "
       "traversal"},
      {"absolute-name",
       "unsafe path \"/etc/evil\"; package paths must be relative, normalized, and contain no backslashes or parent "
       "traversal"},
      {"backslash-name",
       "unsafe path \"notes\\\\evil\"; package paths must be relative, normalized, and contain no backslashes or "
       "parent traversal"},
      {"case-collision",
       "file paths collide on supported filesystems: \"notes/readme.md\" and \"notes/README.md\"; rename one so "
       "neither differs only by case nor contains the other"},
      {"link-outside",
       "symbolic link target is unsafe: \"notes/out\" points to \"../../elsewhere\"; use a relative target inside "
       "the Profile"},
      {"link-protected",
       "symbolic link crosses a protected or recursive path: \"notes/state\" points to \"../state\" (resolved to "
       "\"state\"); point it to publishable content outside its own parent chain"},
      {"link-assistant",
       "symbolic link crosses a protected or recursive path: \"notes/halvor\" points to \"../agents/assistant\" "
       "(resolved to \"agents/assistant\"); point it to publishable content outside its own parent chain"},
      {"link-cycle",
       "symbolic link cycle: \"a\" points to \"b\" and eventually back to itself; remove or redirect the link"},
      {"protected-file",
       "protected local path \"state/remote-access.json\" must not be included in a Published Profile"},
      {"assistant-file",
       "protected local path \"agents/assistant/MEMORY.md\" must not be included in a Published Profile"},
  };
  for (const Case& c : cases) {
    std::string bytes = ReadFile(dir.Join(std::string(c.file) + ".twprofile"));
    // Without this check a missing archive would reach the decoder as zero bytes and be judged
    // there. It holds for the "empty" case too: a ZIP with no entries still has its end record, so
    // the file has bytes.
    ASSERT_FALSE(bytes.empty()) << c.file;
    base::Result<Package> got = DecodePackageArchive(bytes);
    EXPECT_THAT(got, ErrorText(std::string(kPrefix) + c.want)) << c.file;
    // Callers tell kinds of failure apart by this error value and not by the text, so both are
    // checked for the same result.
    EXPECT_THAT(got, ErrorIs(&kErrInvalidPackage)) << c.file;
  }
  // This archive stays out of the table because it must be reported as needing an update, not as
  // invalid.
  std::string newer = ReadFile(dir.Join("newer-format.twprofile"));
  EXPECT_THAT(DecodePackageArchive(newer), ErrorIs(&kErrPackageNeedsUpdate));
  // The two kinds must exclude each other. An error that matched both would pass the line above
  // and still be taken for a broken package.
  EXPECT_FALSE(base::Is(DecodePackageArchive(newer).error(), kErrInvalidPackage));
}

}  // namespace
}  // namespace domain::profiles::package
