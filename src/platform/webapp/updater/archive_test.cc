/*
 * Builds tar, gzip, bzip2 and zip archives in memory and checks what Unpack makes of them. A test
 * describes an archive as a list of Entry values, Pack turns the list into bytes of the wanted
 * kind, and UnpackBytes writes those into a fresh case folder and unpacks them there. Because the
 * headers are written field by field, an archive can hold absolute names, duplicate entries or a
 * wrong checksum. The refusal test then walks the case folder to see that nothing landed outside
 * the destination.
 */
#include "platform/webapp/updater/archive.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::webapp::updater {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
namespace fs = std::filesystem;

// One entry in a form both writers share. Tar puts the data of any type but '0' into the link name
// field, while Zip stores a link's target as the entry's content.
struct Entry {
  std::string name;
  char type = '0';   // '0' file, '5' folder, '2' symlink, '1' hard link
  std::string data;  // file content or link target
  unsigned mode = 0644;
};

// The width counts the field's terminator, so the result has width - 1 digits, zero-padded and
// filled from the right. Octal(17, 12) gives "00000000021". Digits that do not fit are dropped at
// the top.
std::string Octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s;
}

// Each header is one 512-byte block that starts as zeros, so fields not set here, and the byte
// after each number, stay NUL. Names are cut at 100 bytes, as no long-name records are written.
std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    std::string h(512, '\0');
    h.replace(0, std::min<size_t>(e.name.size(), 100), e.name.substr(0, 100));
    h.replace(100, 7, Octal(e.mode, 8));
    h.replace(108, 7, Octal(0, 8));
    h.replace(116, 7, Octal(0, 8));
    // Only plain files are followed by data. Links and folders must state size 0, or a reader
    // would take the next header for content.
    bool has_data = e.type == '0';
    h.replace(124, 11, Octal(has_data ? e.data.size() : 0, 12));
    h.replace(136, 11, Octal(0, 12));
    h[156] = e.type;
    if (!has_data) h.replace(157, std::min<size_t>(e.data.size(), 100), e.data);
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so the
    // spaces go in before summing. The seven digits written afterwards leave the last space in
    // place.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    // Summing as unsigned char keeps bytes above 127 from counting as negative.
    for (unsigned char c : h) sum += c;
    h.replace(148, 7, Octal(sum, 8));
    out += h;
    if (has_data) {
      out += e.data;
      // Data is padded to a full block. Four bytes get 508 zeros, and the outer modulo turns 512
      // into 0 when the data already ends on a block boundary.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar stream.
  out.append(1024, '\0');
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound so that the single Z_FINISH call can write the whole
  // stream; total_out then gives the real length.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Bzip2(std::string_view data) {
  // bzip2 asks for room for the input plus 1% plus 600 bytes in the worst case, which this
  // exceeds.
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  // On the way in this is the buffer's capacity; the call replaces it with the compressed length.
  unsigned int len = static_cast<unsigned int>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned int>(data.size()), 9,
                           0, 0);
  out.resize(len);
  return out;
}

std::string RawDeflate(std::string_view data) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream. A zip entry needs that, because its CRC and
  // sizes live in the zip headers.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Low byte first, as zip wants its numbers: 0x1234 is appended as 34 12. Put32 follows the same
// order by writing its low half first.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// Entries deflated when `deflate`, with Unix modes; `bad_crc` damages the first entry's CRC.
std::string Zip(const std::vector<Entry>& entries, bool deflate = true, bool bad_crc = false) {
  // The local headers with their data and the central directory grow side by side, because every
  // entry is described in both and the directory must come after all the data.
  std::string out, central;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Zip marks a folder by a trailing slash in its name, so one is added where the test left it
    // out.
    std::string name = e.type == '5' && !e.name.ends_with("/") ? e.name + "/" : e.name;
    std::string data = e.type == '5' ? "" : e.data;
    uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Flipped before either header is written, so both headers agree and only the data itself
    // contradicts them.
    if (bad_crc && i == 0) crc ^= 1;
    // Empty content is stored, not deflated, so folders and empty files have size 0 on both sides.
    uint16_t method = deflate && !data.empty() ? 8 : 0;
    std::string stored = method == 8 ? RawDeflate(data) : data;
    // There is no case for hard links: type '1' would become a regular file holding its target's
    // name, so the tests keep such entries out of zip lists.
    unsigned type_bits = e.type == '2' ? S_IFLNK : (e.type == '5' ? S_IFDIR : S_IFREG);
    // Taken before the local header is appended, since the central record must point at that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put32(out, 0);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(stored.size()));
    Put32(out, static_cast<uint32_t>(data.size()));
    Put16(out, static_cast<uint16_t>(name.size()));
    Put16(out, 0);
    out += name + stored;
    Put32(central, 0x02014b50);
    // The 3 in the high byte names Unix as the creating system, which tells readers to look for a
    // Unix mode in the external attributes.
    Put16(central, (3 << 8) | 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(stored.size()));
    Put32(central, static_cast<uint32_t>(data.size()));
    Put16(central, static_cast<uint16_t>(name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // The Unix mode sits in the upper 16 bits. A regular file with 0644 is 0100644, or 0x81a4, and
    // is written as 0x81a40000.
    Put32(central, (type_bits | e.mode) << 16);
    Put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended, as the end record gives the directory's start.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count appears twice, once for this disk and once for the whole archive; with a single disk
  // they are equal.
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* Suffix(ArchiveKind kind) {
  return kind == ArchiveKind::kZip ? ".zip" : kind == ArchiveKind::kTarBzip2 ? ".tar.bz2" : ".tar.gz";
}

std::string Pack(ArchiveKind kind, const std::vector<Entry>& entries) {
  if (kind == ArchiveKind::kZip) return Zip(entries);
  return kind == ArchiveKind::kTarBzip2 ? Bzip2(Tar(entries)) : Gzip(Tar(entries));
}

constexpr ArchiveKind kAllKinds[] = {ArchiveKind::kTarGzip, ArchiveKind::kTarBzip2, ArchiveKind::kZip};

// Gives every unpack its own case folder and remembers the latest one in root_, which is where
// Strays looks. Call Strays after UnpackBytes, before the next unpack moves root_ on.
class ArchiveTest : public ::testing::Test {
 protected:
  // Writes the archive into a folder of its own next to the destination, so that anything
  // written outside the destination shows up there.
  // Each unpack gets a case folder of its own: case/stage/release.* into case/stage/unpacked.
  std::string NextCase() { return tmp_.Join("case" + std::to_string(++cases_)); }
  base::Result<std::string> UnpackBytes(const std::string& bytes, ArchiveKind kind) {
    root_ = NextCase();
    std::string path = root_ + "/stage/release" + Suffix(kind);
    // Only the stage folder is made, because Unpack creates the destination itself and requires
    // that it does not exist.
    fs::create_directories(root_ + "/stage");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Unpack opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return Unpack(path, kind, root_ + "/stage/unpacked");
  }
  // Anything in the case folder outside the destination, besides the archive.
  std::vector<std::string> Strays() {
    std::vector<std::string> out;
    // The walk does not follow symbolic links, so a link is judged by where it lies and not by
    // what it points to.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string p = e.path().string();
      if (p.find("/stage/unpacked") != std::string::npos || p.ends_with("/stage") ||
          p.find("/stage/release") != std::string::npos) {
        continue;
      }
      out.push_back(p);
    }
    return out;
  }
  base::testing::TempDir tmp_;
  std::string root_;
  int cases_ = 0;
};

TEST_F(ArchiveTest, KindFollowsTheName) {
  EXPECT_EQ(ArchiveKindOf("Tarnwick.zip"), ArchiveKind::kZip);
  EXPECT_EQ(ArchiveKindOf("Tarnwick.tar.gz"), ArchiveKind::kTarGzip);
  EXPECT_EQ(ArchiveKindOf("Tarnwick.tgz"), ArchiveKind::kTarGzip);
  EXPECT_EQ(ArchiveKindOf("model.tar.bz2"), ArchiveKind::kTarBzip2);
  EXPECT_EQ(ArchiveKindOf("Tarnwick-x86_64.AppImage"), ArchiveKind::kNone);
  EXPECT_EQ(ArchiveKindOf("Tarnwick.tar"), ArchiveKind::kNone);
}

TEST_F(ArchiveTest, UnpacksTheOneTopEntry) {
  std::vector<Entry> single = {{"./Tarnwick.AppImage", '0', "#!/bin/sh\necho 2\n", 0755}};
  // The bin and lib folders have no entries of their own, so unpacking has to create them. The
  // symlink's target is relative to its own folder, while the hard link names its target from the
  // archive's root.
  std::vector<Entry> folder = {{"tarnwick", '5', "", 0755},
                               {"tarnwick/bin/tarnwick", '0', "binary", 0755},
                               {"tarnwick/lib/libx.so.1", '0', "lib", 0644},
                               {"tarnwick/lib/libx.so", '2', "libx.so.1"},
                               {"tarnwick/bin/again", '1', "tarnwick/bin/tarnwick"}};
  for (ArchiveKind kind : kAllKinds) {
    SCOPED_TRACE(Suffix(kind));
    auto top = UnpackBytes(Pack(kind, single), kind);
    ASSERT_THAT(top.error(), IsOk());
    EXPECT_EQ(*top, root_ + "/stage/unpacked/Tarnwick.AppImage");
    EXPECT_EQ(ReadFile(*top), "#!/bin/sh\necho 2\n");
    EXPECT_EQ(access(top->c_str(), X_OK), 0);

    std::vector<Entry> entries = folder;
    if (kind == ArchiveKind::kZip) entries.pop_back();  // zip has no hard links
    // Here zip entries are stored uncompressed; the single-file archive above covers the deflated
    // form.
    top = UnpackBytes(kind == ArchiveKind::kZip ? Zip(entries, false) : Pack(kind, entries), kind);
    ASSERT_THAT(top.error(), IsOk());
    EXPECT_EQ(*top, root_ + "/stage/unpacked/tarnwick");
    EXPECT_EQ(ReadFile(*top + "/lib/libx.so"), "lib");
    if (kind != ArchiveKind::kZip) {
      EXPECT_EQ(ReadFile(*top + "/bin/again"), "binary");
    }
  }
}

TEST_F(ArchiveTest, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  // These apply to every kind. In the planted link case the link to "." stays inside the folder
  // and is acceptable by itself; it is the later write through it that must be refused.
  std::vector<Case> cases = {
      {"absolute path", {{"/tmp/evil", '0', "x"}}, "absolute path"},
      {"dot-dot", {{"top/../../evil", '0', "x"}}, "\"..\" in path"},
      {"symlink out by dot-dot", {{"top", '5'}, {"top/out", '2', "../../evil"}}, "link points out of the folder"},
      {"symlink to an absolute path", {{"top", '5'}, {"top/out", '2', "/etc"}}, "link points out of the folder"},
      {"write through a planted link",
       {{"top", '5'}, {"top/here", '2', "."}, {"top/here/x", '0', "x"}},
       "path passes through a link"},
      {"two top entries", {{"a", '0', "x"}, {"b", '0', "y"}}, "exactly one top entry"},
      {"the same entry twice", {{"a", '0', "x"}, {"a", '0', "y"}}, "entry appears twice"},
  };
  std::vector<Case> tar_only = {
      {"hard link out", {{"top", '5'}, {"top/h", '1', "../evil"}}, "\"..\" in path"},
      {"hard link to a link",
       {{"top", '5'}, {"top/l", '2', "."}, {"top/h", '1', "top/l"}},
       "hard link to something other than an unpacked file"},
  };
  for (ArchiveKind kind : kAllKinds) {
    std::vector<Case> all = cases;
    if (kind != ArchiveKind::kZip) all.insert(all.end(), tar_only.begin(), tar_only.end());
    for (const Case& c : all) {
      SCOPED_TRACE(std::string(Suffix(kind)) + ": " + c.name);
      auto top = UnpackBytes(Pack(kind, c.entries), kind);
      EXPECT_THAT(top.error(), ErrorHasSubstr(c.error));
      EXPECT_THAT(Strays(), ::testing::IsEmpty());
    }
  }
}

TEST_F(ArchiveTest, RefusesDamagedArchives) {
  // The repeated byte makes the file span many tar blocks, so the cuts below hit a stream that
  // still has data to deliver.
  std::string tgz = Gzip(Tar({{"Tarnwick.AppImage", '0', std::string(100000, 'x')}}));
  EXPECT_THAT(UnpackBytes(tgz.substr(0, tgz.size() / 2), ArchiveKind::kTarGzip).error(),
              ErrorHasSubstr("updater: read archive"));
  std::string tbz = Bzip2(Tar({{"Tarnwick.AppImage", '0', std::string(100000, 'x')}}));
  // Losing just the last byte damages only the end of the bzip2 stream, yet it must still count as
  // cut short.
  EXPECT_THAT(UnpackBytes(tbz.substr(0, tbz.size() - 1), ArchiveKind::kTarBzip2).error(),
              ErrorText("updater: archive is cut short"));
  EXPECT_THAT(UnpackBytes(tbz.substr(0, tbz.size() / 2), ArchiveKind::kTarBzip2).error(),
              ErrorText("updater: archive is cut short"));
  EXPECT_THAT(UnpackBytes(Zip({{"Tarnwick.AppImage", '0', "data"}}, true, true), ArchiveKind::kZip).error(),
              ErrorHasSubstr("zip archive is damaged"));
  std::string zip = Zip({{"Tarnwick.AppImage", '0', "data"}});
  // The end record is 22 bytes long, so dropping five bytes leaves it incomplete.
  EXPECT_THAT(UnpackBytes(zip.substr(0, zip.size() - 5), ArchiveKind::kZip).error(),
              ErrorHasSubstr("zip archive is damaged"));
  std::string bad_header = Tar({{"Tarnwick.AppImage", '0', "data"}});
  // Turning 'T' into 'X' raises the byte sum by 4. Compression comes afterwards, so the gzip layer
  // is intact and only the tar checksum can object.
  bad_header[0] = 'X';  // the checksum no longer matches
  EXPECT_THAT(UnpackBytes(Gzip(bad_header), ArchiveKind::kTarGzip).error(),
              ErrorHasSubstr("archive header is damaged"));
}

}  // namespace
}  // namespace platform::webapp::updater
