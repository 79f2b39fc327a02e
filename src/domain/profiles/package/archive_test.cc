/*
 * Pins down the archive format byte by byte and the order in which decoding refuses bad input.
 * Packages start from SmallPackage or the richer golden one, and either go through the real
 * encoder or are laid out by WriteEntries, which skips package validation and so can build
 * archives the encoder would refuse. The golden file on disk ties the tests together: one test
 * compares encoder output with it, another walks its raw ZIP records, and a third hands it to
 * outside tools. Refusal tests mostly compare error text, because the text shows which check fired
 * first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/package/zip.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/public/package/test_package.h"

namespace domain::profiles::package {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using testing::PutFile;
using testing::Seal;

// Stands in front of each message built by the decoder, so the expected texts below are this
// prefix plus the specific reason.
constexpr std::string_view kPrefix = "profiles: invalid Published Profile package: ";

// Points into the source tree, not a build directory, so an update run overwrites the very file
// that later runs compare against.
std::string GoldenPath() { return testing::SourceDir() + "/src/domain/profiles/package/testdata/golden.twprofile"; }

// Everything the archive form has a rule for: a name that needs the UTF-8 mark, one whose
// JSON needs escapes, a read-only file, non-ASCII text, a link, and Skills whose Agent lists
// are absent and empty.
Package GoldenPackage() {
  Package pkg = testing::SmallPackage();
  pkg.presentation.emoji = "\xf0\x9f\x93\x93";
  // The first Skill has an empty Agent list and the second has none at all; they are written as []
  // and null, and must stay distinct through a round trip.
  pkg.manifest.skills = {
      SkillManifest{"tarvo-notes", "skills/notes", false, std::vector<std::string>{}, {}},
      SkillManifest{"tarvo-tools-lint", "skills/tools/lint", true, std::nullopt, {}},
  };
  PutFile(pkg, "skills/notes/SKILL.md", "---\nname: notes\n---\nKeep notes.\n");
  PutFile(pkg, "skills/tools/lint/SKILL.md", "---\nname: lint\n---\n");
  // The tilde is plain ASCII, yet the layout test expects this name to carry the UTF-8 flag just
  // as the accented one does.
  PutFile(pkg, "notes/tilde~name.md", "tilde\n");
  PutFile(pkg, "notes/a&b<c>.md", "escapes\n");
  // The long run of one letter compresses to far less than its 3001 bytes, so a mix-up of
  // compressed and uncompressed size would show in the layout test.
  PutFile(pkg, "notes/r\xc3\xa9sum\xc3\xa9.txt", std::string(3000, 'z') + "\n");
  PutFile(pkg, "notes/read-only.txt", "do not touch\n", 0444);
  // A link lives only in the manifest: the writer makes entries for the manifest and the files, so
  // this adds no entry to the archive.
  pkg.manifest.links = {LinkManifest{"docs", "notes"}};
  Seal(pkg);
  return pkg;
}

// A file that cannot be opened yields an empty string, not an error, which is why callers assert
// on the size before they use the bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads two bytes, low one first: 50 4B gives 0x4B50. The casts to unsigned char stop bytes from
// 0x80 up from being sign-extended into the high half. Nothing checks the range, so at + 1 must
// lie inside the view.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Joins two little-endian halves: 50 4B 05 06 gives 0x4B50 | 0x0605 << 16 = 0x06054B50. The upper
// half is widened before the shift so that it is not shifted as a signed int.
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// Writes an archive entry by entry, for archives that differ from the canonical one in one
// deliberate place.
std::string WriteEntries(const std::vector<std::tuple<std::string, uint32_t, std::string>>& entries) {
  zip::StringOutput out;
  zip::Writer writer(out);
  for (const auto& [name, mode, content] : entries) {
    EXPECT_THAT(writer.Create(name, mode), IsOk());
    EXPECT_THAT(writer.Write(content), IsOk());
  }
  EXPECT_THAT(writer.Close(), IsOk());
  return out.bytes();
}

// Pairs files with manifest.files by index, as the real writer does, so both lists must have the
// same order and length. The manifest text comes in separately so that a test can make it disagree
// with the entries.
std::vector<std::tuple<std::string, uint32_t, std::string>> EntriesOf(const Package& pkg, std::string manifest) {
  std::vector<std::tuple<std::string, uint32_t, std::string>> entries = {{"manifest.json", 0600, std::move(manifest)}};
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    entries.emplace_back("content/" + pkg.files[i].path, pkg.manifest.files[i].mode, pkg.files[i].content);
  }
  return entries;
}

TEST(PackageArchive, EncoderReproducesTheGoldenArchive) {
  std::string bytes = EncodePackageArchive(GoldenPackage()).value();
  // With the variable set, the run replaces the golden file by the current output and skips, so it
  // checks nothing; a normal run must follow.
  if (std::getenv("TW_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(), std::ios::binary) << bytes;
    GTEST_SKIP() << "wrote " << GoldenPath();
  }
  std::string golden = ReadFile(GoldenPath());
  ASSERT_FALSE(golden.empty()) << GoldenPath();
  // A zlib whose deflate output differs from the one these bytes were made with fails here:
  // archives from two such builds could not be read by each other.
  EXPECT_TRUE(bytes == golden) << "the encoded archive differs from " << GoldenPath();
  // Decoding the stored bytes, not the fresh ones, shows that an archive already on disk still
  // reads back as the same package.
  Package back = DecodePackageArchive(golden).value();
  EXPECT_EQ(back, GoldenPackage());
}

// Walks the central directory and the local entries side by side: dir steps through directory
// records while data_at tracks where the next local header has to begin. Offsets are written out
// by hand instead of using zip::Reader, so an error shared by the reader and writer cannot hide.
TEST(PackageArchive, GoldenArchiveHasTheFixedLayout) {
  std::string b = ReadFile(GoldenPath());
  ASSERT_GT(b.size(), 22u);
  Package pkg = GoldenPackage();
  std::vector<std::string> names = {"manifest.json"};
  for (const PackageFile& f : pkg.files) names.push_back("content/" + f.path);

  // The end record: nothing follows it, no comment.
  size_t end = b.size() - 22;
  // An ASSERT, since the offsets taken from this record mean nothing if it is not where it should
  // be.
  ASSERT_EQ(U32(b, end), 0x06054B50u);
  EXPECT_EQ(U16(b, end + 8), names.size());
  EXPECT_EQ(U16(b, end + 10), names.size());
  EXPECT_EQ(U16(b, end + 20), 0);
  size_t dir = U32(b, end + 16);
  // Directory start plus directory size must land exactly on the end record, leaving no gap
  // between them.
  EXPECT_EQ(dir + U32(b, end + 12), end);

  // Zero at first, so the archive has to open with a local header and nothing before it.
  size_t data_at = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    ASSERT_EQ(U32(b, dir), 0x02014B50u) << name;
    // The high byte 3 marks Unix as the host, which gives the upper half of the external
    // attributes its meaning as a file mode; the low byte 0x14 is ZIP version 2.0.
    EXPECT_EQ(U16(b, dir + 4), 0x0314) << name;
    EXPECT_EQ(U16(b, dir + 6), 20) << name;
    // Sizes come from the directory record because the local header holds zeros in their place.
    uint32_t csize = U32(b, dir + 20), usize = U32(b, dir + 24);
    uint32_t external = U32(b, dir + 38);
    uint32_t offset = U32(b, dir + 42);
    EXPECT_EQ(offset, data_at) << name;
    // The local header: sizes and CRC left to the descriptor, the fixed time, the time field.
    ASSERT_EQ(U32(b, offset), 0x04034B50u) << name;
    EXPECT_EQ(U16(b, offset + 4), 20) << name;
    // Bit 0x0008 says that a data descriptor follows and is set on each entry; 0x0800 marks a
    // UTF-8 name. The two characters searched for cover just the marked names of the golden
    // package, not the general rule.
    bool mark = name.find('~') != std::string::npos || name.find('\xc3') != std::string::npos;
    EXPECT_EQ(U16(b, offset + 6), mark ? 0x0808 : 0x0008) << name;
    EXPECT_EQ(U16(b, dir + 8), U16(b, offset + 6)) << name;
    // Method 8 is deflate, required even for the empty MEMORY.md, which is not stored raw.
    EXPECT_EQ(U16(b, offset + 8), 8) << name;
    EXPECT_EQ(U16(b, offset + 10), 0x0000) << name;
    // DOS date 0x0021 is year 0, month 1, day 1, counted from 1980: the same moment as the Unix
    // time in the extra field below.
    EXPECT_EQ(U16(b, offset + 12), 0x0021) << name;
    EXPECT_EQ(b.substr(offset + 14, 12), std::string(12, '\0')) << name;
    // These two lengths are asserted because the extra field, the data and the descriptor are all
    // located from them.
    ASSERT_EQ(U16(b, offset + 26), name.size());
    ASSERT_EQ(U16(b, offset + 28), 9);
    EXPECT_EQ(b.substr(offset + 30, name.size()), name);
    // The explicit length 9 is needed because the literal contains zero bytes; without it the
    // string would stop after three. The last four bytes, 00 A6 CE 12, read low byte first as
    // 0x12CEA600, or 315532800.
    const std::string extra("\x55\x54\x05\x00\x01\x00\xa6\xce\x12", 9);  // 0x5455, 5, flags 1, 315532800
    EXPECT_EQ(b.substr(offset + 30 + name.size(), 9), extra) << name;
    EXPECT_EQ(b.substr(dir + 46 + name.size(), 9), extra) << name;
    EXPECT_EQ(b.substr(dir + 46, name.size()), name);
    uint32_t mode = i == 0 ? 0600 : pkg.manifest.files[i - 1].mode;
    // The upper 16 bits hold the Unix mode with the regular-file bit; the lowest bit is the DOS
    // read-only flag, set when the owner may not write. For 0444 that is 0x8124 << 16 | 1 =
    // 0x81240001.
    EXPECT_EQ(external, (0100000u | mode) << 16 | ((mode & 0200) ? 0 : 1)) << name;
    // Literal values for three modes back up the formula above, so that a slip in the formula
    // cannot go unnoticed.
    if (name == "manifest.json") {
      EXPECT_EQ(external, 0x81800000u);
    } else if (name == "content/notes/read-only.txt") {
      EXPECT_EQ(external, 0x81240001u);
    } else if (name == "content/notes/readme.md") {
      EXPECT_EQ(external, 0x81A40000u);
    }
    // The data descriptor after the data repeats CRC and sizes.
    size_t descriptor = offset + 30 + name.size() + 9 + csize;
    EXPECT_EQ(U32(b, descriptor), 0x08074B50u) << name;
    EXPECT_EQ(U32(b, descriptor + 4), U32(b, dir + 16)) << name;
    EXPECT_EQ(U32(b, descriptor + 8), csize) << name;
    EXPECT_EQ(U32(b, descriptor + 12), usize) << name;
    // The descriptor is 16 bytes with its signature, and the next local header must follow at
    // once.
    data_at = descriptor + 16;
    // A directory record is 46 fixed bytes plus name, extra field and comment, whose lengths sit
    // at 28, 30 and 32.
    dir += 46 + U16(b, dir + 28) + U16(b, dir + 30) + U16(b, dir + 32);
  }
  // The last descriptor must end where the directory starts, which closes the chain: no byte of
  // the archive is left unaccounted for.
  EXPECT_EQ(data_at, U32(b, end + 16));
}

TEST(PackageArchive, OtherReadersAcceptOurArchives) {
  TempDir dir;
  std::string path = dir.Join("golden.twprofile");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // unzip opens the file.
  std::ofstream(path, std::ios::binary) << ReadFile(GoldenPath());
  testing::ToolRun unzip = testing::RunTool("unzip", {"-t", path});
  if (!unzip.found) GTEST_SKIP() << base::testing::MissingTool("unzip is not installed");
  EXPECT_EQ(unzip.code, 0) << unzip.output;
  EXPECT_THAT(unzip.output, ::testing::HasSubstr("No errors detected"));
  testing::ToolRun one = testing::RunTool("unzip", {"-p", path, "content/notes/readme.md"});
  EXPECT_EQ(one.output, "Read me first.\n");

  testing::ToolRun bsdtar = testing::RunTool("bsdtar", {"-tvf", path});
  // Skipping here still keeps the unzip checks above, which have already run.
  if (!bsdtar.found) GTEST_SKIP() << base::testing::MissingTool("bsdtar (libarchive-tools) is not installed");
  EXPECT_EQ(bsdtar.code, 0) << bsdtar.output;
  EXPECT_THAT(bsdtar.output, ::testing::HasSubstr("-r--r--r--"));  // the read-only file keeps its mode
  EXPECT_THAT(bsdtar.output, ::testing::HasSubstr("content/notes/r\xc3\xa9sum\xc3\xa9.txt"));
  testing::ToolRun extracted = testing::RunTool("bsdtar", {"-xOf", path, "content/skills/notes/SKILL.md"});
  EXPECT_EQ(extracted.output, "---\nname: notes\n---\nKeep notes.\n");
}

TEST(PackageArchive, RoundTripsAreStable) {
  Package pkg = GoldenPackage();
  std::string first = EncodePackageArchive(pkg).value();
  EXPECT_EQ(EncodePackageArchive(pkg).value(), first);
  Package back = DecodePackageArchive(first).value();
  EXPECT_EQ(back, pkg);
  // An absent and an empty Agent list each read back as they were written.
  EXPECT_FALSE(back.manifest.skills[1].agent_ids.has_value());
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(back.manifest.skills[0].agent_ids.has_value());
  EXPECT_TRUE(back.manifest.skills[0].agent_ids->empty());
  EXPECT_EQ(EncodePackageArchive(back).value(), first);
  EXPECT_THAT(ArchiveManifestJSON(pkg), ::testing::HasSubstr("\"agent_ids\":[]"));
  EXPECT_THAT(ArchiveManifestJSON(pkg), ::testing::HasSubstr("\"agent_ids\":null"));
}

// Packages of a few MiB are compressed on several threads, in encode and in decode's
// re-encoding alike.
TEST(PackageArchive, LargePackagesRoundTrip) {
  Package pkg = testing::SmallPackage();
  // A fixed seed and wrapping unsigned arithmetic give the same content on each run.
  uint32_t x = 7;
  // The files run from 200000 to 223000 bytes, 5076000 in total, well above the 2 MiB at which
  // CompressionThreads considers more than one worker.
  for (int i = 0; i < 24; ++i) {
    std::string content(200000 + i * 1000, '\0');
    for (char& c : content) {
      x = x * 1103515245 + 12345;
      // Odd files get nearly incompressible bytes and even ones only letters of "notes ", so
      // workers handle both extremes. Bits from 16 up are used because the low bits of such a
      // generator repeat quickly.
      c = static_cast<char>(i % 2 ? (x >> 16) : "notes "[(x >> 16) % 6]);
    }
    PutFile(pkg, "data/" + std::to_string(i), std::move(content));
  }
  Seal(pkg);
  std::string bytes = EncodePackageArchive(pkg).value();
  EXPECT_EQ(DecodePackageArchive(bytes).value(), pkg);
  bytes[bytes.size() / 2] ^= 1;  // somewhere in a content entry
  // Only the kind of error is checked, since the flipped bit may surface as a failed inflate, a
  // wrong checksum or a wrong size.
  EXPECT_THAT(DecodePackageArchive(bytes), ErrorIs(&kErrInvalidPackage));
}

TEST(PackageArchive, EncodeRefusesInvalidPackagesUnchanged) {
  Package pkg = testing::SmallPackage();
  pkg.presentation.color = "blue";
  Seal(pkg);
  // The encoder must return the validation error as it is, with no context of its own added.
  EXPECT_THAT(EncodePackageArchive(pkg), ErrorText(ValidatePackage(pkg).Message()));
  // The bad color is still there, so this also shows that the format version is judged before the
  // presentation.
  pkg.format_version = 3;
  EXPECT_THAT(EncodePackageArchive(pkg), ErrorIs(&kErrPackageNeedsUpdate));
}

TEST(PackageArchive, CanonicalJSONEscapes) {
  Package pkg = testing::SmallPackage();
  static constexpr char kName[] = "q\" b\\ \b\f\n\r\t \x01\x1f <>& \xe2\x80\xa8\xe2\x80\xa9 \x7f / \xff \xc3\xa9";
  pkg.presentation.name = std::string(kName, sizeof(kName) - 1);
  std::string json = ArchiveManifestJSON(pkg);
  EXPECT_THAT(json, ::testing::HasSubstr(
                        "\"name\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \\u003c\\u003e\\u0026 \\u2028\\u2029 "
                        "\x7f / \\ufffd \xc3\xa9\""));
  // Compact, members in their order, nothing after the object.
  EXPECT_TRUE(json.starts_with("{\"format_version\":1,\"presentation\":{\"name\":"));
  EXPECT_TRUE(json.ends_with("\"}}"));
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

// Each variant parses to the same package as the canonical text, so parsing and validation let it
// through and only the final byte comparison in the decoder can refuse it.
TEST(PackageArchive, NonCanonicalManifestsAreRefused) {
  Package pkg = testing::SmallPackage();
  std::string manifest = ArchiveManifestJSON(pkg);
  struct Case {
    const char* name;
    std::string manifest;
  };
  std::string reordered = manifest;
  {
    // "presentation" before "format_version".
    size_t p = reordered.find(",\"presentation\":");
    size_t m = reordered.find(",\"manifest\":");
    // Starts after the opening brace and stops before the comma at p, leaving just the
    // format_version member; the tail from m brings its own leading comma.
    std::string format = reordered.substr(1, p - 1);
    std::string presentation = reordered.substr(p + 1, m - p - 1);
    reordered = "{" + presentation + "," + format + reordered.substr(m);
  }
  const Case cases[] = {
      {"extra blank", " " + manifest},
      {"final newline", manifest + "\n"},
      {"member order", reordered},
      {"extra member", manifest.substr(0, manifest.size() - 1) + ",\"note\":1}"},
      {"empty optional list",
       [&] {
         std::string m = manifest;
         // An empty order list reads back just like a missing one, and the encoder leaves it out,
         // so the re-encoded manifest is shorter.
         m.replace(m.find("\"files\":"), 8, "\"skill_group_order\":[],\"files\":");
         return m;
       }()},
      {"escape spelled otherwise",
       [&] {
         std::string m = manifest;
         m.replace(m.find("Field Notes"), 11, "Field\\u0020Notes");
         return m;
       }()},
  };
  for (const Case& c : cases) {
    std::string archive = WriteEntries(EntriesOf(pkg, c.manifest));
    EXPECT_THAT(DecodePackageArchive(archive),
                ErrorText(std::string(kPrefix) +
                          "package archive is not canonical: its ZIP encoding differs from the supported Profile "
                          "package format; recreate it with Tarnwick"))
        << c.name;
  }
  // Bytes after the end record.
  std::string canonical = EncodePackageArchive(pkg).value();
  // The ZIP still opens with this extra byte, so the refusal has to come from the comparison,
  // which covers the length too.
  std::string trailing = canonical + "x";
  EXPECT_THAT(DecodePackageArchive(trailing),
              ErrorText(std::string(kPrefix) + "package archive is not canonical: its ZIP encoding differs "
                                               "from the supported Profile package format; recreate it "
                                               "with Tarnwick"));
}

TEST(PackageArchive, DecodeChecksInOrder) {
  Package pkg = testing::SmallPackage();
  std::string manifest = ArchiveManifestJSON(pkg);
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  };
  auto swapped = EntriesOf(pkg, manifest);
  // Index 0 is the manifest, so this exchanges the first two content entries and leaves the
  // manifest in front.
  std::swap(swapped[1], swapped[2]);
  auto shortened = EntriesOf(pkg, manifest);
  shortened.pop_back();
  auto first_other = EntriesOf(pkg, manifest);
  std::swap(first_other[0], first_other[1]);
  Package newer = pkg;
  newer.format_version = 3;
  Package bigger = pkg;
  // Only the manifest's claim grows, to 16 bytes for a file of 15; the size comparison catches it
  // before the entry is read.
  bigger.manifest.files.back().size += 1;
  const Case cases[] = {
      {"empty input", "", "package archive size is invalid: 0 bytes; expected 1 through 71303168 bytes"},
      {"over 68 MiB", std::string(kMaxArchiveBytes + 1, 'P'),
       "package archive size is invalid: 71303169 bytes; expected 1 through 71303168 bytes"},
      {"exactly 68 MiB passes the size check", std::string(kMaxArchiveBytes, 'P'),
       "package archive is invalid: cannot open ZIP: zip: not a valid zip file: no end of central directory record"},
      {"no entries", WriteEntries({}), "package archive is invalid: manifest.json is missing from the empty archive"},
      {"manifest not first", WriteEntries(first_other),
       "package archive is invalid: first entry is \"content/agents/main/AGENTS.md\"; expected manifest.json"},
      {"manifest not JSON", WriteEntries(EntriesOf(pkg, "{\"format_version\":")),
       "package manifest is invalid: manifest.json cannot be read: unexpected end of JSON input"},
      {"entry missing", WriteEntries(shortened),
       "package archive inventory is invalid: contains 6 entries; expected manifest.json plus 6 files"},
      {"entries reordered", WriteEntries(swapped),
       "package archive entry is invalid: got \"content/agents/main/MEMORY.md\" with 0 bytes; expected "
       "\"content/agents/main/AGENTS.md\" with 16 bytes"},
      {"declared size differs", WriteEntries(EntriesOf(pkg, ArchiveManifestJSON(bigger))),
       "package archive entry is invalid: got \"content/notes/readme.md\" with 15 bytes; expected "
       "\"content/notes/readme.md\" with 16 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(DecodePackageArchive(c.archive), ErrorText(std::string(kPrefix) + c.want)) << c.name;
  }
  // A newer format is refused as such, however well-formed the rest is.
  EXPECT_THAT(DecodePackageArchive(WriteEntries(EntriesOf(newer, ArchiveManifestJSON(newer)))),
              ErrorIs(&kErrPackageNeedsUpdate));
}

TEST(PackageArchive, OversizedEntriesAreRefusedBeforeTheyAreRead) {
  // One file over 8 MiB, declared as such in the manifest and in its entry.
  Package pkg = testing::SmallPackage();
  // The manifest and the entry agree on 8388609 bytes, and the total stays under the content
  // limit, so the per-file limit in ReadArchiveEntry is the check that refuses it.
  PutFile(pkg, "big.bin", std::string(kMaxFileBytes + 1, '\0'));
  Seal(pkg);
  EXPECT_THAT(DecodePackageArchive(WriteEntries(EntriesOf(pkg, ArchiveManifestJSON(pkg)))),
              ErrorText(std::string(kPrefix) +
                        "package archive entry is invalid: \"content/big.bin\" (declared size 8388609 bytes, limit "
                        "8388608); expected a readable regular file with matching size and checksum"));
}

// A small archive must not make the reader hold the declared content: the inventory limits
// are applied to the manifest before any entry is read. The entries here are damaged, so a
// reader that opened them would give their error instead.
TEST(PackageArchive, DeclaredInventoryOverTheLimitsIsRefusedFirst) {
  auto damaged = [](const Package& pkg) {
    std::vector<std::tuple<std::string, uint32_t, std::string>> entries = {
        {"manifest.json", 0600, ArchiveManifestJSON(pkg)}};
    // One entry per declared file keeps the entry count right; otherwise the count check would
    // answer before the limits are looked at.
    for (const FileManifest& f : pkg.manifest.files) entries.emplace_back("content/" + f.path, 0644, "");
    return WriteEntries(entries);
  };
  Package many = testing::SmallPackage();
  // Adds to the 6 files of the small package: 2051 files and 2 links make 2053, over the combined
  // 2048.
  for (int i = 0; i < 2045; ++i) many.manifest.files.push_back(FileManifest{"f/" + std::to_string(i), 0, 0644, ""});
  many.manifest.links = {LinkManifest{"a", "b"}, LinkManifest{"c", "d"}};
  many.files.clear();
  EXPECT_THAT(DecodePackageArchive(damaged(many)),
              ErrorText(std::string(kPrefix) +
                        "file inventory is invalid: 2051 declared files, 2051 file payloads, and 2 symbolic links; at "
                        "least one file is required and the combined limit is 2048"));

  // A newer format asks for an update, as validation would say first.
  many.format_version = 3;
  EXPECT_THAT(DecodePackageArchive(damaged(many)), ErrorIs(&kErrPackageNeedsUpdate));

  Package heavy = testing::SmallPackage();
  heavy.files.clear();
  heavy.manifest.files.clear();
  // Nine files of 8 MiB: eight reach the 64 MiB limit exactly and are allowed, and the ninth, z/8,
  // takes the total to 75497472 and is the one named.
  for (int i = 0; i < 9; ++i) {
    heavy.manifest.files.push_back(FileManifest{"z/" + std::to_string(i), kMaxFileBytes, 0644, ""});
  }
  EXPECT_THAT(DecodePackageArchive(damaged(heavy)),
              ErrorText(std::string(kPrefix) +
                        "package content is too large: at least 75497472 bytes after \"z/8\"; limit 67108864 bytes"));
}

}  // namespace
}  // namespace domain::profiles::package
