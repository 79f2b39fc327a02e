#pragma once
// Unpacking a release archive (.zip, .tar.gz, .tgz, .tar.bz2) that holds exactly one top entry. Entries
// never leave the destination folder: absolute names, ".." parts and links that point out of
// it are refused, and nothing already unpacked is followed while writing (every folder is
// opened without following links), so an archive cannot write through a link it planted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::webapp::updater {

enum class ArchiveKind { kNone, kZip, kTarGzip, kTarBzip2 };

// The kind a file name asks for: ".zip", ".tar.gz", ".tgz" or ".tar.bz2"; kNone otherwise.
ArchiveKind ArchiveKindOf(std::string_view file_name);

// Unpacks `archive` into the folder `dest` (made here, so it must not exist) and returns the
// path of the one top entry.
base::Result<std::string> Unpack(const std::string& archive, ArchiveKind kind, const std::string& dest);

// One entry of a tar stream as its headers describe it (GNU long names and pax records
// applied). The name is as stored: the reader judges nothing, callers apply their own rules.
struct TarEntry {
  std::string name;
  char type = '0';  // the type flag: '0' or '\0' file, '5' folder, '2' link, '1' hard link, ...
  int64_t size = 0;
  int64_t mode = 0;
  std::string link;
};

// Reads a .tar.gz or .tar.bz2 file entry by entry, streaming. Errors: "archive is cut short",
// "archive header is damaged", "read archive: ..." (the decompressor's complaint).
class TarReader {
 public:
  class Source;
  static base::Result<std::unique_ptr<TarReader>> Open(const std::string& archive, ArchiveKind kind);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry; nothing at the end of the archive. Data of the previous entry that was not
  // read is skipped.
  base::Result<std::optional<TarEntry>> Next();
  // Up to `n` bytes of the current entry's data; 0 once all of it was read.
  base::Result<size_t> Read(char* out, size_t n);

 private:
  explicit TarReader(std::unique_ptr<Source> src);
  base::Error Skip(int64_t n);

  std::unique_ptr<Source> src_;
  int64_t left_ = 0;
  size_t pad_ = 0;
  bool ended_ = false;
};

}  // namespace platform::webapp::updater
