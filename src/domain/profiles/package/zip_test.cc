#include "domain/profiles/package/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "base/testing/matchers.h"

namespace domain::profiles::package::zip {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  StringOutput out;
  Writer writer(out);
  for (const auto& [name, content] : entries) {
    EXPECT_THAT(writer.Create(name, 0644), IsOk());
    EXPECT_THAT(writer.Write(content), IsOk());
  }
  EXPECT_THAT(writer.Close(), IsOk());
  return out.bytes();
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
size_t EndRecord(const std::string& b) { return b.size() - 22; }
size_t FirstCentral(const std::string& b) { return Get32(b, EndRecord(b) + 16); }

// Opens the archive and reads every entry under `limit`; the first error, or the contents.
base::Result<std::vector<std::string>> ReadAll(std::string_view archive, uint64_t limit = 1 << 20) {
  Reader reader = TRY(Reader::Open(archive));
  std::vector<std::string> contents;
  for (const Entry& e : reader.entries()) {
    EntryData data = TRY(reader.OpenEntry(e));
    contents.push_back(TRY(reader.ReadEntry(data, limit)));
  }
  return contents;
}

TEST(Zip, WrittenEntriesReadBack) {
  std::string archive = Archive({{"a.txt", "alpha"}, {"empty", ""}, {"big", std::string(200000, 'b')}});
  std::vector<std::string> got = ReadAll(archive).value();
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "", std::string(200000, 'b')}));
  // An entry over the caller's limit comes back as limit + 1 bytes, unchecked.
  Reader reader = Reader::Open(archive).value();
  EXPECT_EQ(reader.ReadEntry(reader.OpenEntry(reader.entries()[2]).value(), 1000).value().size(), 1001u);
}

// Every number the reader takes from the input is checked before use.
TEST(Zip, DamagedArchivesAreRefused) {
  const std::string good = Archive({{"a.txt", "alpha alpha alpha"}, {"b.txt", "beta"}});
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string want;
  };
  const Case cases[] = {
      {"too short", [](std::string& b) { b.resize(21); }, "zip: not a valid zip file: too short for an end record"},
      {"comment runs past the end", [](std::string& b) { Put16(b, EndRecord(b) + 20, 5); },
       "zip: not a valid zip file: no end of central directory record"},
      {"multi-disk", [](std::string& b) { Put16(b, EndRecord(b) + 4, 1); },
       "zip: multi-disk archives are not supported"},
      {"counts differ", [](std::string& b) { Put16(b, EndRecord(b) + 8, 1); },
       "zip: not a valid zip file: entry counts differ"},
      {"ZIP64 marker", [](std::string& b) { Put32(b, EndRecord(b) + 16, 0xFFFFFFFF); },
       "zip: ZIP64 archives are not supported"},
      {"directory past its end record", [](std::string& b) { Put32(b, EndRecord(b) + 12, 0x100000); },
       "zip: not a valid zip file: central directory lies outside the archive"},
      {"more entries than headers",
       [](std::string& b) {
         Put16(b, EndRecord(b) + 8, 3);
         Put16(b, EndRecord(b) + 10, 3);
       },
       "zip: not a valid zip file: central directory header 2 is missing or damaged"},
      {"name runs past the directory", [](std::string& b) { Put16(b, FirstCentral(b) + 28, 0xFFFF); },
       "zip: not a valid zip file: central directory header 0 runs past the directory"},
      {"local header elsewhere", [](std::string& b) { Put32(b, FirstCentral(b) + 42, 7); },
       "zip: not a valid zip file: local header is missing or damaged"},
      {"compressed size past the data", [](std::string& b) { Put32(b, FirstCentral(b) + 20, 0x7FFFFFFF); },
       "zip: not a valid zip file: entry data runs past the archive"},
      {"compressed size cut short", [](std::string& b) { Put32(b, FirstCentral(b) + 20, 3); },
       "zip: unexpected end of compressed data"},
      {"unknown method", [](std::string& b) { Put16(b, FirstCentral(b) + 10, 12); },
       "zip: unsupported compression method 12"},
      {"encrypted", [](std::string& b) { Put16(b, FirstCentral(b) + 8, 0x0009); },
       "zip: encrypted entries are not supported"},
      {"declared size too small", [](std::string& b) { Put32(b, FirstCentral(b) + 24, 5); },
       "zip: entry data is longer than its declared size"},
      {"declared size too large", [](std::string& b) { Put32(b, FirstCentral(b) + 24, 50); },
       "zip: entry data is shorter than its declared size"},
      {"central CRC", [](std::string& b) { Put32(b, FirstCentral(b) + 16, 1); }, "zip: checksum error"},
      {"descriptor CRC",
       [](std::string& b) {
         size_t descriptor = 30 + 5 + 9 + Get32(b, FirstCentral(b) + 20);
         Put32(b, descriptor + 4, 1);
       },
       "zip: checksum error"},
      {"deflate stream damaged", [](std::string& b) { b[30 + 5 + 9] = static_cast<char>(0xFF); },
       "zip: invalid compressed data: invalid block type"},
  };
  for (const Case& c : cases) {
    std::string b = good;
    c.damage(b);
    EXPECT_THAT(ReadAll(b), ErrorText(c.want)) << c.name;
  }
  // A comment after the end record is allowed: the record is found behind it.
  std::string commented = good;
  Put16(commented, EndRecord(commented) + 20, 4);
  commented += "note";
  EXPECT_THAT(ReadAll(commented), IsOk());
}

// A small entry that inflates to far more than it declares is stopped one byte past its
// declared size, however much more it holds.
TEST(Zip, InflationStopsPastTheDeclaredSize) {
  // 64 MiB of zeros, fed 1 MiB at a time, deflate to about 64 KiB.
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string bomb(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(bomb.data());
  z.avail_out = static_cast<uInt>(bomb.size());
  for (int i = 0; i < 64; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    ASSERT_EQ(deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH), i == 63 ? Z_STREAM_END : Z_OK);
  }
  bomb.resize(z.total_out);
  deflateEnd(&z);

  std::string archive = Archive({{"bomb", "0123456789"}});
  // Put the bomb's stream in place of the entry's data and declare 10 bytes.
  size_t data = 30 + 4 + 9;
  uint32_t old_size = Get32(archive, FirstCentral(archive) + 20);
  std::string patched = archive.substr(0, data) + bomb + archive.substr(data + old_size);
  size_t central = FirstCentral(archive) + bomb.size() - old_size;
  Put32(patched, central + 20, static_cast<uint32_t>(bomb.size()));
  Put32(patched, EndRecord(patched) + 16, static_cast<uint32_t>(central));
  Reader reader = Reader::Open(patched).value();
  EXPECT_THAT(reader.ReadEntry(reader.OpenEntry(reader.entries()[0]).value(), 8 << 20),
              ErrorText("zip: entry data is longer than its declared size"));
}

// The workers, however many and however far ahead the budget lets them run, hand out the
// bytes a single deflate stream gives.
TEST(Zip, ParallelCompressionGivesTheSameBytes) {
  std::vector<std::string> owned;
  uint32_t x = 1;
  for (int i = 0; i < 40; ++i) {
    std::string s(static_cast<size_t>(i * 7919 % 300000), '\0');
    for (char& c : s) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(i % 3 == 0 ? (x >> 16) : "abcab"[(x >> 16) % 5]);
    }
    owned.push_back(std::move(s));
  }
  std::vector<std::string_view> contents(owned.begin(), owned.end());
  ParallelCompressor single(contents, 1);
  std::vector<Compressed> want;
  for (size_t i = 0; i < contents.size(); ++i) want.push_back(single.Take(i).value());
  for (auto [threads, budget] : {std::pair{4, uint64_t{32} << 20}, std::pair{8, uint64_t{1}}}) {
    ParallelCompressor parallel(contents, threads, budget);
    for (size_t i = 0; i < contents.size(); ++i) {
      Compressed got = parallel.Take(i).value();
      EXPECT_EQ(got.data, want[i].data) << i;
      EXPECT_EQ(got.crc32, want[i].crc32) << i;
    }
  }
  // Leaving early stops the workers.
  { ParallelCompressor abandoned(contents, 8, 1); }
}

}  // namespace
}  // namespace domain::profiles::package::zip
