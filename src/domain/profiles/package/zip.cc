/*
 * Builds and parses ZIP archives on top of zlib. For writing, Create, then one Write or
 * WriteCompressed, is repeated for the entries and Close ends the archive; local headers and data
 * go straight to the Output, while a record of each entry waits in memory until Close turns the
 * records into the central directory. Deflate streams come from ParallelCompressor, whose workers
 * and Take share a small queue state under one mutex. Reading runs the other way: Open parses the
 * directory, OpenEntry locates one entry's bytes, and ReadEntry unpacks and checks them.
 */
#include "domain/profiles/package/zip.h"

#include <zlib.h>

#include <cstring>

#include "base/format.h"
#include "base/utf8.h"

namespace domain::profiles::package::zip {
namespace {

// Put32 stores these low byte first, so 0x04034B50 lands in the archive as 50 4B 03 04.
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kDescriptorSignature = 0x08074B50;
// Sizes of the fixed parts only; names, extra fields and comments follow them and are added
// separately wherever a position is computed.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxCommentSize = 0xFFFF;

constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeByUnix = 0x0314;  // Unix, ZIP 2.0
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
// 1980-01-01 00:00:00: MS-DOS time 0, date 0x0021, and the same instant as Unix time.
constexpr uint16_t kDosTime = 0x0000;
// Day in the low 5 bits, month in the next 4, years since 1980 above: 0 << 9 | 1 << 5 | 1 = 0x21.
constexpr uint16_t kDosDate = 0x0021;
// 3652 days (ten years with two leap days) times 86400 seconds.
constexpr uint32_t kUnixTime = 315532800;
constexpr uint16_t kExtTimeTag = 0x5455;
// Tag 2 + length 2 + flag byte 1 + time 4. Both headers announce this size, so it must change
// together with PutExtra.
constexpr size_t kExtraSize = 9;

constexpr int kLevel = 5;
constexpr int kWindowBits = -15;  // raw deflate
constexpr int kMemLevel = 8;

constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;

// ZIP numbers are little-endian: 0x0314 is appended as 14 03, whatever the byte order of the host.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Does no bounds check: the caller must already know that at + 2 bytes lie within b. The unsigned
// casts keep a byte such as 0x80 from being sign-extended into the upper bits.
uint16_t Get16(std::string_view b, uint64_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Get32(std::string_view b, uint64_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}

void PutExtra(std::string& out) {
  Put16(out, kExtTimeTag);
  // The payload length, not counting tag and length: one flag byte and four bytes of time.
  Put16(out, 5);
  out += static_cast<char>(0x01);  // modification time present
  Put32(out, kUnixTime);
}

// Names that are valid UTF-8 and hold a character that plain ASCII tools may misread (a
// control character, anything above "}", or a backslash) carry the UTF-8 mark.
bool NeedsUTF8Mark(std::string_view name) {
  bool needs = false;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(i));
    if (d.rune < 0x20 || d.rune > 0x7D || d.rune == '\\') {
      // An undecodable byte anywhere withdraws the mark, even after a character that asked for it,
      // since the name is then not UTF-8. The width test tells it from a genuine U+FFFD in the
      // name, which takes three bytes.
      if (d.rune == base::utf8::kRuneError && d.width == 1) return false;
      needs = true;
    }
    i += d.width;
  }
  return needs;
}

std::string ZlibMessage(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return fmt::format("zlib error {}", rc);
}

// What Close needs for one directory header. Create fills in name, flags, attributes and offset;
// the CRC and sizes stay zero until WriteCompressed.
struct CentralRecord {
  std::string name;
  uint16_t flags;
  uint32_t crc32, compressed_size, uncompressed_size, external_attrs, local_offset;
};

}  // namespace

void CompareOutput::Append(std::string_view bytes) {
  // A mismatch is final, but size_ keeps counting after it because Writer takes its offsets from
  // size().
  if (equal_) {
    // The length test comes first so that memcmp stays inside expected_: with 10 bytes expected, 8
    // seen and 3 arriving, 11 > 10 settles it without a comparison.
    equal_ = size_ + bytes.size() <= expected_.size() &&
             std::memcmp(expected_.data() + size_, bytes.data(), bytes.size()) == 0;
  }
  size_ += bytes.size();
}

struct Writer::Impl {
  explicit Impl(Output& o) : out(o) {}
  Output& out;
  // True from a successful Create until WriteCompressed has stored the content; in between,
  // neither another Create nor Close succeeds.
  bool open_entry = false;
  bool closed = false;
  std::vector<CentralRecord> records;
};

// One deflate stream, reset for every entry.
class ParallelCompressor::Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  // Uses the one z_stream in this object, so two threads must not call it on the same Deflater;
  // each worker has its own.
  base::Result<Compressed> Compress(std::string_view content) {
    // zlib's avail_in and the ZIP size fields are 32 bits wide; a larger size would be cut off
    // silently.
    if (content.size() > 0xFFFFFFFFu) return base::Error::New("zip: entry exceeds 4 GiB");
    if (!ready_) {
      int rc = deflateInit2(&z_, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return base::Errorf("zip: start deflate: {}", ZlibMessage(z_, rc));
      // From here on the destructor must call deflateEnd, and later calls only reset the stream,
      // which keeps its allocated memory.
      ready_ = true;
    } else if (int rc = deflateReset(&z_); rc != Z_OK) {
      return base::Errorf("zip: reset deflate: {}", ZlibMessage(z_, rc));
    }
    Compressed out;
    out.size = content.size();
    out.crc32 = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    // A starting guess of a quarter of the input: 1 MiB of content reserves 262208 bytes. The
    // string still grows if the data packs worse.
    out.data.reserve(content.size() / 4 + 64);
    // The whole content goes in at once with Z_FINISH, so the stream depends on the content
    // alone; output is taken in chunks.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z_.avail_in = static_cast<uInt>(content.size());
    char chunk[64 * 1024];
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof(chunk);
      int rc = deflate(&z_, Z_FINISH);
      // Z_OK and Z_BUF_ERROR both mean that the stream is not finished yet; the next round offers
      // an empty chunk and calls deflate with Z_FINISH again.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return base::Errorf("zip: deflate: {}", ZlibMessage(z_, rc));
      }
      out.data.append(chunk, sizeof(chunk) - z_.avail_out);
      if (rc == Z_STREAM_END) break;
    }
    return out;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

ParallelCompressor::ParallelCompressor(std::vector<std::string_view> contents, int threads, uint64_t budget)
    : contents_(std::move(contents)), budget_(budget) {
  // A non-null inline_ is what tells Take that there are no workers and done_ is empty.
  if (threads < 2 || contents_.size() < 2) {
    inline_ = std::make_unique<Deflater>();
    return;
  }
  {
    base::MutexLock lock(mu_);
    // Must happen before the threads start, because they store results by index without growing
    // the vector.
    done_.resize(contents_.size());
  }
  // More workers than entries would have nothing to do: 8 threads for 3 entries start 3.
  int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), contents_.size()));
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.emplace_back("deflate", [this] { Work(); });
}

ParallelCompressor::~ParallelCompressor() {
  {
    base::MutexLock lock(mu_);
    // Set under the lock, so a worker cannot test stop_, miss the signal and then sleep forever. A
    // worker busy compressing finishes its entry before it sees the flag.
    stop_ = true;
  }
  changed_.SignalAll();
  workers_.clear();  // joins
}

void ParallelCompressor::Work() {
  Deflater deflater;
  while (true) {
    size_t i = 0;
    {
      base::MutexLock lock(mu_);
      // Run ahead only within the budget, but never leave the next entry to be taken waiting.
      while (!stop_ && next_ < contents_.size() && next_ > taken_ && in_flight_ + contents_[next_].size() > budget_) {
        // A 40 MiB entry never fits a 32 MiB budget, so it waits only until Take has handed out
        // all entries before it. Then next_ equals taken_ and the loop lets it through; otherwise
        // Take would wait for it forever.
        changed_.Wait(mu_);
      }
      // Tested again after waiting, since another worker may have claimed the last entry
      // meanwhile.
      if (stop_ || next_ >= contents_.size()) return;
      i = next_++;
      // Charged by content size, not compressed size; Take gives back the same amount.
      in_flight_ += contents_[i].size();
    }
    // Stands as the result if Compress throws bad_alloc, so that Take gets an error for this entry
    // and does not wait for one that never arrives.
    base::Result<Compressed> result = base::Error::New("zip: deflate: out of memory");
    try {
      result = deflater.Compress(contents_[i]);
    } catch (const std::bad_alloc&) {
    }
    {
      base::MutexLock lock(mu_);
      done_[i] = std::make_unique<base::Result<Compressed>>(std::move(result));
    }
    // Take and the workers wait on the same condition variable, so waking just one thread could
    // wake one that cannot proceed.
    changed_.SignalAll();
  }
}

// With workers, waits until entry i is done and moves it out. Each index may be taken once: the
// slot is null afterwards and no worker fills it again. A failed compression is returned here as
// its error.
base::Result<Compressed> ParallelCompressor::Take(size_t i) {
  if (inline_ != nullptr) return inline_->Compress(contents_.at(i));
  base::MutexLock lock(mu_);
  while (done_.at(i) == nullptr) changed_.Wait(mu_);
  std::unique_ptr<base::Result<Compressed>> result = std::move(done_[i]);
  // Moving taken_ and lowering in_flight_ can each release a waiting worker, hence the signal
  // below.
  taken_ = i + 1;
  in_flight_ -= contents_[i].size();
  changed_.SignalAll();
  return std::move(*result);
}

Writer::Writer(Output& out) : impl_(std::make_unique<Impl>(out)) {}
Writer::~Writer() = default;

// All checks come before the first change, so a refused call leaves no record and no bytes behind.
base::Error Writer::Create(std::string_view name, uint32_t perm) {
  Impl& w = *impl_;
  if (w.closed || w.open_entry) return base::Error::New("zip: writer is not ready for a new entry");
  if (name.size() > 0xFFFF) return base::Error::New("zip: entry name is longer than 65535 bytes");
  if (w.records.size() >= 0xFFFF) return base::Error::New("zip: too many entries");
  if (w.out.size() > 0xFFFFFFFFu) return base::Error::New("zip: archive exceeds 4 GiB");
  // Output can only append, so the header cannot be completed later; the flag announces that CRC
  // and sizes come after the data.
  uint16_t flags = kFlagDescriptor | (NeedsUTF8Mark(name) ? kFlagUTF8 : 0);
  // Drops set-id, sticky and type bits. For 0644 the attributes become 0100644 << 16 = 0x81A40000;
  // for 0444 they are 0x81240001, with the read-only bit.
  perm &= 0777;
  // The mode in the upper half; the MS-DOS read-only bit when the owner may not write.
  uint32_t external = (kUnixRegular | perm) << 16 | ((perm & 0200) == 0 ? 0x01 : 0x00);
  // Must precede the Append below: out.size() is still the position where this local header
  // begins.
  w.records.push_back(CentralRecord{std::string(name), flags, 0, 0, 0, external, static_cast<uint32_t>(w.out.size())});

  std::string header;
  header.reserve(kLocalHeaderSize + name.size() + kExtraSize);
  Put32(header, kLocalHeaderSignature);
  Put16(header, kVersionNeeded);
  Put16(header, flags);
  Put16(header, kMethodDeflate);
  Put16(header, kDosTime);
  Put16(header, kDosDate);
  Put32(header, 0);  // CRC-32, compressed and uncompressed size follow in the descriptor
  Put32(header, 0);
  Put32(header, 0);
  Put16(header, static_cast<uint16_t>(name.size()));
  Put16(header, kExtraSize);
  header += name;
  PutExtra(header);
  w.out.Append(header);
  w.open_entry = true;
  return {};
}

base::Error Writer::Write(std::string_view content) {
  if (!impl_->open_entry) return base::Error::New("zip: no entry to write");
  // One content and one thread select the inline path, so no worker is started and the bytes match
  // those of a precompressed entry.
  ParallelCompressor compressor({content}, 1);
  Compressed compressed = TRY(compressor.Take(0));
  return WriteCompressed(compressed);
}

// Appends data and descriptor, and completes the record Create added last. If a size check fails,
// nothing is written and the entry stays open.
base::Error Writer::WriteCompressed(const Compressed& c) {
  Impl& w = *impl_;
  if (!w.open_entry) return base::Error::New("zip: no entry to write");
  if (c.size > 0xFFFFFFFFu) return base::Error::New("zip: entry exceeds 4 GiB");
  if (c.data.size() > 0xFFFFFFFFu) return base::Error::New("zip: compressed entry exceeds 4 GiB");
  w.out.Append(c.data);
  CentralRecord& r = w.records.back();
  r.crc32 = c.crc32;
  r.compressed_size = static_cast<uint32_t>(c.data.size());
  r.uncompressed_size = static_cast<uint32_t>(c.size);
  std::string descriptor;
  Put32(descriptor, kDescriptorSignature);
  Put32(descriptor, r.crc32);
  Put32(descriptor, r.compressed_size);
  Put32(descriptor, r.uncompressed_size);
  w.out.Append(descriptor);
  w.open_entry = false;
  return {};
}

base::Error Writer::Close() {
  Impl& w = *impl_;
  if (w.closed) return {};
  // Leaves closed unset, so Close can be called again once the entry has its content.
  if (w.open_entry) return base::Error::New("zip: entry left without content");
  w.closed = true;
  uint64_t directory_offset = w.out.size();
  if (directory_offset > 0xFFFFFFFFu) return base::Error::New("zip: archive exceeds 4 GiB");
  std::string directory;
  for (const CentralRecord& r : w.records) {
    Put32(directory, kCentralHeaderSignature);
    Put16(directory, kVersionMadeByUnix);
    Put16(directory, kVersionNeeded);
    Put16(directory, r.flags);
    Put16(directory, kMethodDeflate);
    Put16(directory, kDosTime);
    Put16(directory, kDosDate);
    Put32(directory, r.crc32);
    Put32(directory, r.compressed_size);
    Put32(directory, r.uncompressed_size);
    Put16(directory, static_cast<uint16_t>(r.name.size()));
    Put16(directory, kExtraSize);
    Put16(directory, 0);  // comment length
    Put16(directory, 0);  // disk number
    Put16(directory, 0);  // internal attributes
    Put32(directory, r.external_attrs);
    Put32(directory, r.local_offset);
    directory += r.name;
    PutExtra(directory);
  }
  if (directory.size() > 0xFFFFFFFFu) return base::Error::New("zip: central directory exceeds 4 GiB");
  // Taken before the end record joins the same string, as the size must cover the headers alone.
  const auto directory_size = static_cast<uint32_t>(directory.size());
  Put32(directory, kEndSignature);
  Put16(directory, 0);
  Put16(directory, 0);
  // Entries on this disk and entries in total, equal for a single-disk archive; Open insists that
  // they match.
  Put16(directory, static_cast<uint16_t>(w.records.size()));
  Put16(directory, static_cast<uint16_t>(w.records.size()));
  Put32(directory, directory_size);
  Put32(directory, static_cast<uint32_t>(directory_offset));
  Put16(directory, 0);  // comment length
  w.out.Append(directory);
  return {};
}

// A trailing slash means a directory on any host. Otherwise the high byte of version_made_by names
// the host and thus how the attributes are read: 0x0314 >> 8 = 3, Unix.
bool Entry::IsRegular() const {
  if (!name.empty() && name.back() == '/') return false;
  switch (version_made_by >> 8) {
    case 3:     // Unix
    case 19: {  // OS X
      uint32_t type = (external_attrs >> 16) & kUnixTypeMask;
      // Type 0 passes because the entry then states no type at all. A symbolic link, 0120777,
      // masks to 0120000 and is refused.
      return type == 0 || type == kUnixRegular;
    }
    case 0:                                 // MS-DOS
    case 11:                                // NTFS
    case 14:                                // VFAT
      return (external_attrs & 0x10) == 0;  // the directory attribute
    default:
      return true;
  }
}

base::Result<Reader> Reader::Open(std::string_view archive) {
  const uint64_t size = archive.size();
  if (size < kEndSize) return base::Error::New("zip: not a valid zip file: too short for an end record");
  // The end record is the last one whose comment fits in the input.
  uint64_t lowest = size - kEndSize > kMaxCommentSize ? size - kEndSize - kMaxCommentSize : 0;
  uint64_t end = UINT64_MAX;
  // Searches backwards, testing p before lowering it, so the unsigned index can reach 0: for 100
  // bytes p runs from 78 down to 0. A signature inside the data is passed over if its comment
  // length would overrun the input.
  for (uint64_t p = size - kEndSize + 1; p-- > lowest;) {
    if (Get32(archive, p) == kEndSignature && p + kEndSize + Get16(archive, p + 20) <= size) {
      end = p;
      break;
    }
  }
  if (end == UINT64_MAX) return base::Error::New("zip: not a valid zip file: no end of central directory record");
  if (Get16(archive, end + 4) != 0 || Get16(archive, end + 6) != 0) {
    return base::Error::New("zip: multi-disk archives are not supported");
  }
  uint16_t count = Get16(archive, end + 10);
  if (Get16(archive, end + 8) != count) return base::Error::New("zip: not a valid zip file: entry counts differ");
  uint64_t directory_size = Get32(archive, end + 12);
  uint64_t directory_offset = Get32(archive, end + 16);
  // These maximum values are ZIP64's sign that the real number is stored elsewhere.
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    return base::Error::New("zip: ZIP64 archives are not supported");
  }
  // Both values come from 32-bit fields, so the 64-bit sum cannot wrap.
  if (directory_offset + directory_size > end) {
    return base::Error::New("zip: not a valid zip file: central directory lies outside the archive");
  }
  const uint64_t directory_end = directory_offset + directory_size;
  std::vector<Entry> entries;
  entries.reserve(count);
  uint64_t p = directory_offset;
  for (uint16_t i = 0; i < count; ++i) {
    // The size test must stay first: it guards the signature read and the fixed-field reads below.
    if (p + kCentralHeaderSize > directory_end || Get32(archive, p) != kCentralHeaderSignature) {
      return base::Errorf("zip: not a valid zip file: central directory header {} is missing or damaged", i);
    }
    uint64_t name_size = Get16(archive, p + 28), extra_size = Get16(archive, p + 30),
             comment_size = Get16(archive, p + 32);
    if (p + kCentralHeaderSize + name_size + extra_size + comment_size > directory_end) {
      return base::Errorf("zip: not a valid zip file: central directory header {} runs past the directory", i);
    }
    Entry e;
    e.version_made_by = Get16(archive, p + 4);
    e.flags = Get16(archive, p + 8);
    e.method = Get16(archive, p + 10);
    e.crc32 = Get32(archive, p + 16);
    e.compressed_size = Get32(archive, p + 20);
    e.uncompressed_size = Get32(archive, p + 24);
    e.external_attrs = Get32(archive, p + 38);
    e.local_offset = Get32(archive, p + 42);
    e.name = std::string(archive.substr(p + kCentralHeaderSize, name_size));
    entries.push_back(std::move(e));
    p += kCentralHeaderSize + name_size + extra_size + comment_size;
  }
  // The directory's offset becomes data_end_, so headers and data of entries must lie before it.
  return Reader(archive, directory_offset, std::move(entries));
}

base::Result<EntryData> Reader::OpenEntry(const Entry& e) const {
  uint64_t at = e.local_offset;
  if (at + kLocalHeaderSize > data_end_ || Get32(archive_, at) != kLocalHeaderSignature) {
    return base::Error::New("zip: not a valid zip file: local header is missing or damaged");
  }
  if ((e.flags & 0x0001) != 0) return base::Error::New("zip: encrypted entries are not supported");
  if (e.method != kMethodDeflate && e.method != kMethodStore) {
    return base::Errorf("zip: unsupported compression method {}", e.method);
  }
  // Lengths come from the local header, as its extra field may differ from the directory's. With
  // at = 0, an 8-byte name and 9 extra bytes, data starts at 47.
  uint64_t start = at + kLocalHeaderSize + Get16(archive_, at + 26) + Get16(archive_, at + 28);
  uint64_t end = start + e.compressed_size;
  if (end > data_end_) return base::Error::New("zip: not a valid zip file: entry data runs past the archive");
  EntryData data;
  // Keeps a pointer, so the Entry must outlive the EntryData.
  data.entry = &e;
  data.compressed = archive_.substr(start, e.compressed_size);
  if ((e.flags & kFlagDescriptor) != 0) {
    // The descriptor's signature is optional.
    uint64_t crc_at = end;
    if (end + 4 <= data_end_ && Get32(archive_, end) == kDescriptorSignature) crc_at += 4;
    // Twelve bytes are the CRC and two 32-bit sizes; only the CRC is read.
    if (crc_at + 12 > data_end_) return base::Error::New("zip: not a valid zip file: data descriptor is missing");
    data.has_descriptor = true;
    data.descriptor_crc32 = Get32(archive_, crc_at);
  }
  return data;
}

base::Result<std::string> Reader::ReadEntry(const EntryData& data, uint64_t limit) const {
  const Entry& e = *data.entry;
  const uint64_t declared = e.uncompressed_size;
  // The spare byte exposes excess data: declared 100 with limit 1000 gives 101, and filling it
  // proves the entry too long. With limit 50 the cap is 51.
  const uint64_t cap = std::min(declared, limit) + 1;
  std::string out(cap, '\0');
  uint64_t produced = 0;
  bool ended = false;
  if (e.method == kMethodStore) {
    produced = std::min<uint64_t>(cap, data.compressed.size());
    std::memcpy(out.data(), data.compressed.data(), produced);
    ended = produced < cap;
  } else {
    z_stream z{};
    int rc = inflateInit2(&z, kWindowBits);
    if (rc != Z_OK) return base::Errorf("zip: start inflate: {}", ZlibMessage(z, rc));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.compressed.data()));
    z.avail_in = static_cast<uInt>(data.compressed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(cap);
    while (true) {
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_OK && z.avail_out > 0 && z.avail_in > 0) continue;
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        // An honest entry within the limit leaves the spare byte free, so inflate gets to
        // Z_STREAM_END before this.
        if (z.avail_out == 0) break;  // the bound is reached: the caller decides
        inflateEnd(&z);
        return base::Error::New("zip: unexpected end of compressed data");
      }
      std::string message = ZlibMessage(z, rc);
      inflateEnd(&z);
      return base::Errorf("zip: invalid compressed data: {}", message);
    }
    produced = cap - z.avail_out;
    inflateEnd(&z);
  }
  if (produced > declared) return base::Error::New("zip: entry data is longer than its declared size");
  // A full buffer of declared + 1 bytes has already failed above, so only the limit can have
  // stopped the output. The partial content is returned with no CRC check.
  if (!ended) {  // stopped at limit + 1 bytes, all of them within the declared size
    out.resize(produced);
    return out;
  }
  if (produced != declared) return base::Error::New("zip: entry data is shorter than its declared size");
  out.resize(produced);
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));
  if (crc != e.crc32 || (data.has_descriptor && data.descriptor_crc32 != e.crc32)) {
    return base::Error::New("zip: checksum error");
  }
  return out;
}

}  // namespace domain::profiles::package::zip
