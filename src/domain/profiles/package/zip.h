#pragma once
// The ZIP layer of package archives, on zlib: a writer that gives the one fixed form packages
// use (deflate at level 5, data descriptors, the fixed 1980 time, Unix modes) and a reader
// that parses the central directory itself. The reader trusts no number in the input: every
// offset and size is checked against the input before it is used, and an entry inflates into
// a buffer of at most its declared size plus one byte, so a lying entry is caught without
// reading it whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"

namespace domain::profiles::package::zip {

// Where the writer's bytes go.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Append(std::string_view bytes) = 0;
  virtual uint64_t size() const = 0;
};

class StringOutput final : public Output {
 public:
  void Append(std::string_view bytes) override { bytes_.append(bytes); }
  uint64_t size() const override { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Compares what would be written with `expected` instead of keeping it.
class CompareOutput final : public Output {
 public:
  explicit CompareOutput(std::string_view expected) : expected_(expected) {}
  void Append(std::string_view bytes) override;
  uint64_t size() const override { return size_; }
  // True when everything written so far equals `expected` from its start, and all of it.
  bool Equal() const { return equal_ && size_ == expected_.size(); }

 private:
  std::string_view expected_;
  uint64_t size_ = 0;
  bool equal_ = true;
};

// An entry's content as the writer stores it: raw deflate at level 5, and its CRC-32.
struct Compressed {
  std::string data;
  uint32_t crc32 = 0;
  uint64_t size = 0;  // of the content
};

// Compresses entry contents ahead of the writer on worker threads, handing them out in
// order. Each entry's stream depends on its content alone, so the archive is the same
// whatever the number of threads. Contents must outlive the compressor; the workers start
// only as far ahead as `budget` bytes of content allow, so what waits to be written stays
// small.
class ParallelCompressor {
 public:
  // With `threads` below 2 nothing runs ahead: Take compresses on the caller's thread.
  ParallelCompressor(std::vector<std::string_view> contents, int threads, uint64_t budget = 32 << 20);
  ~ParallelCompressor();  // stops the workers and joins them
  ParallelCompressor(const ParallelCompressor&) = delete;
  ParallelCompressor& operator=(const ParallelCompressor&) = delete;

  // Entry `i` (0, 1, 2, ... in turn).
  base::Result<Compressed> Take(size_t i) EXCLUDES(mu_);

 private:
  class Deflater;
  void Work() EXCLUDES(mu_);

  const std::vector<std::string_view> contents_;
  const uint64_t budget_;
  std::unique_ptr<Deflater> inline_;  // without workers
  base::Mutex mu_;
  base::CondVar changed_;
  size_t next_ GUARDED_BY(mu_) = 0;         // the next entry a worker takes up
  size_t taken_ GUARDED_BY(mu_) = 0;        // entries handed out
  uint64_t in_flight_ GUARDED_BY(mu_) = 0;  // content bytes started and not yet handed out
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<base::Result<Compressed>>> done_ GUARDED_BY(mu_);
  std::vector<base::Thread> workers_;
};

class Writer {
 public:
  explicit Writer(Output& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a regular-file entry with the Unix permissions `perm`.
  base::Error Create(std::string_view name, uint32_t perm);
  // The whole content of the entry begun last (one call per entry).
  base::Error Write(std::string_view content);
  // The same, compressed already.
  base::Error WriteCompressed(const Compressed& compressed);
  // The central directory and its end record.
  base::Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One entry as the central directory describes it.
struct Entry {
  std::string name;
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t external_attrs = 0;
  uint32_t local_offset = 0;

  // Neither a directory nor a link, device, pipe or socket, as far as the entry tells.
  bool IsRegular() const;
};

// The position of an entry's data, found through its local header.
struct EntryData {
  const Entry* entry = nullptr;
  std::string_view compressed;
  bool has_descriptor = false;
  uint32_t descriptor_crc32 = 0;
};

class Reader {
 public:
  // Reads the end record and the central directory. `archive` must outlive the Reader.
  static base::Result<Reader> Open(std::string_view archive);

  const std::vector<Entry>& entries() const { return entries_; }
  // Checks the entry's local header and locates its data.
  base::Result<EntryData> OpenEntry(const Entry& entry) const;
  // Inflates at most min(declared size, limit) + 1 bytes, checking the length and the CRC-32
  // once the data ends within that bound. More bytes than the limit come back as they are
  // (limit + 1 of them) for the caller to refuse.
  base::Result<std::string> ReadEntry(const EntryData& data, uint64_t limit) const;

 private:
  Reader(std::string_view archive, uint64_t data_end, std::vector<Entry> entries)
      : archive_(archive), data_end_(data_end), entries_(std::move(entries)) {}
  std::string_view archive_;
  uint64_t data_end_ = 0;  // where the central directory begins
  std::vector<Entry> entries_;
};

}  // namespace domain::profiles::package::zip
