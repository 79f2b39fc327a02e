/*
 * Unpacks a .tar.gz, .tar.bz2 or .zip archive into a folder it makes itself, and returns the path
 * of the single top entry found there. Unpack picks the path by kind: tar archives stream front to
 * back through a TarReader over a decompressing Source, while zip archives are read by offset from
 * the directory at their end. Both turn entry names into parts with EntryParts and hand them to
 * one Writer, which keeps the destination's descriptor, the top name and the entries seen so far.
 * An error stops the run and leaves what was already written in place, so cleaning up falls to the
 * caller.
 */
#include "platform/webapp/updater/archive.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"

namespace platform::webapp::updater {
namespace {

// Sole owner of a file descriptor, with -1 meaning none. The declared move operations remove
// copying, so two objects can't close the same descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error Refused(std::string_view why, std::string_view name) {
  return base::Errorf("updater: archive entry {} refused: {}", base::Quote(name), why);
}

// The entry's name as path parts: "." parts dropped; empty, absolute, ".." and NUL refused.
base::Result<std::vector<std::string>> EntryParts(std::string_view name) {
  // "a//./b/" becomes {"a", "b"}, and "." or "./" becomes an empty list without an error, so
  // callers have to handle a name with no parts.
  if (name.empty()) return Refused("empty name", name);
  if (name.front() == '/') return Refused("absolute path", name);
  if (name.find('\0') != std::string_view::npos) return Refused("NUL in name", name);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") return Refused("\"..\" in path", name);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// A link target must stay inside the destination when read from the link's own folder.
base::Error CheckLinkTarget(const std::vector<std::string>& entry, std::string_view target, std::string_view name) {
  if (target.empty()) return Refused("empty link target", name);
  if (target.front() == '/') return Refused("link points out of the folder", name);
  if (target.find('\0') != std::string_view::npos) return Refused("NUL in link target", name);
  // Starts from the folder holding the link, so `entry` must have at least one part; MakeSymlink
  // checks that first. For entry app/lib/x the walk starts at {app, lib}: "../bin/y" ends at {app,
  // bin, y}, while "../../../y" finds the list empty at its third ".." and is refused.
  std::vector<std::string> at(entry.begin(), entry.end() - 1);
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (at.empty()) return Refused("link points out of the folder", name);
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    start = slash + 1;
  }
  return {};
}

// Writes entries below one folder without following any link on the way.
class Writer {
 public:
  static base::Result<Writer> Open(const std::string& dest) {
    // A destination that already exists is an error, so unpacking starts in an empty folder and
    // nothing there before can be overwritten. Mode 0700 keeps other users out of it.
    if (::mkdir(dest.c_str(), 0700) != 0) return base::Errno("mkdir", dest, errno);
    Writer w;
    w.dest_ = dest;
    w.root_ = Fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (w.root_.fd < 0) return base::Errno("open", dest, errno);
    return w;
  }

  // The folder that holds the entry's last part, made as needed.
  base::Result<Fd> Parent(const std::vector<std::string>& parts, std::string_view name) {
    // Works on a duplicate because Descend closes the descriptor it is given when it steps down;
    // root_ itself has to stay open for the next entry.
    Fd cur(::dup(root_.fd));
    if (cur.fd < 0) return base::Errno("dup", errno);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      TRY(Descend(cur, parts[i], name));
    }
    return cur;
  }

  // Moves `cur` one folder down, making the folder when it is missing. Each step opens a single
  // name relative to the open parent with O_NOFOLLOW, so a symlink unpacked earlier can't redirect
  // a later entry. On an error `cur` is left as it was.
  base::Error Descend(Fd& cur, const std::string& part, std::string_view name) {
    int next = ::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is let through because the folder may have appeared since the first openat; the
      // second openat then decides whether it really is a folder.
      if (::mkdirat(cur.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return base::Errno("mkdir", dest_, errno);
      next = ::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Refused("path passes through a link or file", name);
      return base::Errno("open", dest_ + "/" + part, errno);
    }
    cur = Fd(next);
    return {};
  }

  // Runs first in each of the four entry methods, to hold the rules that span entries: one shared
  // top name, and no entry named twice. Entries without parts, such as "./", are let by without
  // counting as the top.
  base::Error Begin(const std::vector<std::string>& parts, std::string_view name) {
    if (parts.empty()) return {};
    if (top_.empty()) {
      top_ = parts[0];
    } else if (top_ != parts[0]) {
      return base::Error::New("updater: archive must hold exactly one top entry");
    }
    // The key is built from the cleaned parts, so "a/b" and "a/./b" collide as "/a/b". Folders
    // made on the way to a file are not recorded, so a/b/c may come before the folder entry a/b.
    std::string key;
    for (const std::string& p : parts) key += "/" + p;
    if (!seen_.insert(key).second) return Refused("entry appears twice", name);
    return {};
  }

  // Returns the new file open for writing, for the caller to fill. O_EXCL makes any existing thing
  // at that name an error, a symlink included, instead of writing through it.
  base::Result<Fd> CreateFile(const std::vector<std::string>& parts, std::string_view name, mode_t mode) {
    TRY(Begin(parts, name));
    if (parts.empty()) return Refused("not a file", name);
    Fd parent = TRY(Parent(parts, name));
    int fd = ::openat(parent.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Refused("entry appears twice", name);
      return base::Errno("create", dest_ + "/" + std::string(name), errno);
    }
    Fd file(fd);
    // Done with fchmod because the mode given to openat is cut by the umask. The mask 0777 drops
    // the setuid, setgid and sticky bits. The descriptor stays writable even when the mode is
    // read-only, such as 0444.
    if (::fchmod(fd, mode & 0777) != 0) return base::Errno("chmod", dest_ + "/" + std::string(name), errno);
    return file;
  }

  // The archive's mode for a folder is not applied: Descend makes it with 0755 less the umask. A
  // folder that already exists as another entry's parent is accepted.
  base::Error MakeDir(const std::vector<std::string>& parts, std::string_view name) {
    TRY(Begin(parts, name));
    if (parts.empty()) return {};
    Fd parent = TRY(Parent(parts, name));
    return Descend(parent, parts.back(), name);
  }

  base::Error MakeSymlink(const std::vector<std::string>& parts, std::string_view name, std::string_view target) {
    TRY(Begin(parts, name));
    if (parts.empty()) return Refused("not a link", name);
    // Checked before Parent, so a refused link leaves no new folders behind.
    TRY(CheckLinkTarget(parts, target, name));
    Fd parent = TRY(Parent(parts, name));
    if (::symlinkat(std::string(target).c_str(), parent.fd, parts.back().c_str()) != 0) {
      if (errno == EEXIST) return Refused("entry appears twice", name);
      return base::Errno("symlink", dest_ + "/" + std::string(name), errno);
    }
    return {};
  }

  // Unlike a symlink's target, a hard link's target is read from the top of the archive: for entry
  // app/lib/x, target "app/y" means app/y and not app/lib/app/y. The target must therefore come
  // earlier in the archive.
  base::Error MakeHardLink(const std::vector<std::string>& parts, std::string_view name, std::string_view target) {
    TRY(Begin(parts, name));
    if (parts.empty()) return Refused("not a link", name);
    std::vector<std::string> source = TRY(EntryParts(target));
    if (source.empty()) return Refused("link points out of the folder", name);
    Fd source_parent(::dup(root_.fd));
    if (source_parent.fd < 0) return base::Errno("dup", errno);
    for (size_t i = 0; i + 1 < source.size(); ++i) TRY(Descend(source_parent, source[i], name));
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW looks at the name itself, so a symlink to a regular file is refused too.
    // The descent to its folder follows no links either.
    if (::fstatat(source_parent.fd, source.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Refused("hard link to something other than an unpacked file", name);
    }
    Fd parent = TRY(Parent(parts, name));
    if (::linkat(source_parent.fd, source.back().c_str(), parent.fd, parts.back().c_str(), 0) != 0) {
      if (errno == EEXIST) return Refused("entry appears twice", name);
      return base::Errno("link", dest_ + "/" + std::string(name), errno);
    }
    return {};
  }

  // Call it after the last entry. An archive that held nothing but "./" has no top name and counts
  // as empty.
  base::Result<std::string> Result() const {
    if (top_.empty()) return base::Error::New("updater: archive is empty");
    return dest_ + "/" + top_;
  }

 private:
  std::string dest_;
  Fd root_;
  std::string top_;
  std::set<std::string> seen_;
};

// write may take fewer bytes than asked, so the rest is offered again until nothing is left; a
// call interrupted by a signal is repeated.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// --- tar inside gzip or bzip2 ----------------------------------------------------------------

}  // namespace

// The decompressed byte stream of a .tar.gz or .tar.bz2 file.
class TarReader::Source {
 public:
  // Open hands the sources out as pointers to this base, so the virtual destructor is what lets
  // gzclose or BZ2_bzDecompressEnd run.
  virtual ~Source() = default;
  // Up to n bytes; 0 at the end of the compressed stream.
  virtual base::Result<size_t> ReadSome(char* out, size_t n) = 0;

  // Exactly n bytes, or an error (a cut stream included).
  base::Error Read(char* out, size_t n) {
    while (n > 0) {
      size_t got = TRY(ReadSome(out, n));
      if (got == 0) return base::Error::New("archive is cut short");
      out += got;
      n -= got;
    }
    return {};
  }
};

namespace {

// Owns the gzFile, and through it the descriptor, which gzclose closes.
class GzipSource final : public TarReader::Source {
 public:
  explicit GzipSource(gzFile f) : f_(f) {}
  ~GzipSource() override {
    if (f_ != nullptr) gzclose(f_);
  }
  base::Result<size_t> ReadSome(char* out, size_t n) override {
    // gzread reports its count as an int, so one call is capped at 1 MiB; Read loops for the rest.
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 20));
    int got = gzread(f_, out, static_cast<unsigned>(chunk));
    if (got < 0) return Failure();
    // gzread also gives 0 when the file stops inside the gzip stream. gzerror tells that apart
    // from a proper end, so a cut archive doesn't pass for a complete one.
    if (got == 0) {
      int code = 0;
      gzerror(f_, &code);
      if (code != Z_OK) return Failure();
    }
    return static_cast<size_t>(got);
  }

 private:
  base::Error Failure() {
    int code = 0;
    const char* text = gzerror(f_, &code);
    return base::Errorf("read archive: {}", text != nullptr ? text : "gzip error");
  }
  gzFile f_;
};

// One bzip2 stream read from a file; bytes after its end are ignored, and a file that ends
// inside it is cut short.
class Bzip2Source final : public TarReader::Source {
 public:
  explicit Bzip2Source(Fd fd) : fd_(std::move(fd)), in_(1 << 16) {}
  ~Bzip2Source() override {
    if (open_) BZ2_bzDecompressEnd(&bz_);
  }
  // Must succeed before ReadSome. libbz2 keeps a pointer back to bz_, so the object may not move
  // afterwards; Open creates it on the heap first and then calls this.
  base::Error Init() {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return base::Error::New("read archive: bzip2 cannot start");
    open_ = true;
    return {};
  }
  // `n` must be above 0, since 0 means the end of the stream. The decoder can take input without
  // giving output, so the loop goes on until at least one byte is out or the stream ends.
  base::Result<size_t> ReadSome(char* out, size_t n) override {
    if (ended_) return size_t{0};
    bz_.next_out = out;
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1 << 20));
    const unsigned room = bz_.avail_out;
    while (bz_.avail_out == room) {
      if (bz_.avail_in == 0) {
        ssize_t got = ::read(fd_.fd, in_.data(), in_.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          return base::Errno("read", errno);
        }
        if (got == 0) return base::Error::New("archive is cut short");
        bz_.next_in = in_.data();
        bz_.avail_in = static_cast<unsigned>(got);
      }
      int rc = BZ2_bzDecompress(&bz_);
      if (rc == BZ_STREAM_END) {
        // The last call may still have produced bytes, which are returned now; the next call
        // reports the end with 0.
        ended_ = true;
        break;
      }
      if (rc != BZ_OK) return base::Errorf("read archive: bzip2 data is damaged (code {})", rc);
    }
    return static_cast<size_t>(room - bz_.avail_out);
  }

 private:
  Fd fd_;
  std::vector<char> in_;
  bz_stream bz_{};
  bool open_ = false;
  bool ended_ = false;
};

// A header text field ends at its first NUL, but one that fills its whole width has none, and then
// all `len` bytes count.
std::string Field(const char* block, size_t off, size_t len) {
  std::string_view s(block + off, len);
  size_t nul = s.find('\0');
  return std::string(s.substr(0, nul));
}

// Reads a numeric header field, or gives nothing when it is malformed or doesn't fit in int64_t.
// "0000644" and a NUL give 6*64 + 4*8 + 4 = 420; a field of blanks and NULs gives 0.
std::optional<int64_t> Octal(const char* block, size_t off, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] & 0x80) {
    // Base-256 for large values; a negative one is refused.
    if (p[0] & 0x40) return std::nullopt;
    // The top two bits are marker and sign, so six bits of the first byte count. Final bytes 0x02
    // 0x00 after zeros give 2*256 + 0 = 512. The bound is tested before each shift so that the
    // value can't overflow.
    int64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      if (v > (INT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!any) return 0;
  return v;
}

// The sum runs over the 512 header bytes with the checksum's own eight counted as spaces. A block
// of zeros sums to 8*32 = 256 against a stored 0 and fails, so Next has to look for the end marker
// before calling this.
bool ChecksumOK(const char* block) {
  std::optional<int64_t> stored = Octal(block, 148, 8);
  if (!stored) return false;
  int64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum == *stored;
}

// "len key=value\n" records of a pax header.
std::map<std::string, std::string> PaxRecords(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return out;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // `len` counts the whole record, its own digits and the newline included: "12 path=a/b\n" is
    // 12 bytes, leaving 12 - 2 - 1 = 9 after the space. Requiring len > sp + 1 keeps that
    // subtraction from wrapping and makes each round advance. A malformed record ends the parsing,
    // and those before it are kept.
    if (len <= sp + 1 || len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return out;
}

// Bytes that fill an entry's data up to the next 512-byte block: 513 gives 511. The outer
// remainder turns 512 into 0 when the size is already a multiple.
size_t Padding(int64_t size) { return (512 - static_cast<size_t>(size % 512)) % 512; }

// Reads the data of an extension header into memory. The size comes from the archive, so it is
// limited to 16 MiB before anything is allocated. Reading the padding too leaves the stream at the
// next header.
base::Result<std::string> ReadBody(TarReader::Source& src, int64_t size) {
  if (size < 0 || size > (16 << 20)) return base::Error::New("archive header record too large");
  std::string body(static_cast<size_t>(size), '\0');
  TRY(src.Read(body.data(), body.size()));
  char skip[512];
  TRY(src.Read(skip, Padding(size)));
  return body;
}

}  // namespace

TarReader::TarReader(std::unique_ptr<Source> src) : src_(std::move(src)) {}
// Defined here, after Source, because unique_ptr needs the complete type to delete it.
TarReader::~TarReader() = default;

base::Result<std::unique_ptr<TarReader>> TarReader::Open(const std::string& archive, ArchiveKind kind) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return base::Errno("open", archive, errno);
  if (kind == ArchiveKind::kTarGzip) {
    // A failed gzdopen leaves the descriptor open, so `fd` keeps it until the call has succeeded.
    gzFile gz = gzdopen(fd.fd, "rb");
    if (gz == nullptr) return base::Error::New("cannot read the archive");
    fd.fd = -1;  // the gzip reader owns it now
    return std::unique_ptr<TarReader>(new TarReader(std::make_unique<GzipSource>(gz)));
  }
  if (kind == ArchiveKind::kTarBzip2) {
    auto src = std::make_unique<Bzip2Source>(std::move(fd));
    TRY(src->Init());
    return std::unique_ptr<TarReader>(new TarReader(std::move(src)));
  }
  return base::Error::New("not a tar archive");
}

base::Error TarReader::Skip(int64_t n) {
  char buf[1 << 14];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(sizeof buf)));
    TRY(src_->Read(buf, step));
    n -= static_cast<int64_t>(step);
  }
  return {};
}

// Returns the next real entry, or nothing at the end marker and on later calls. Extension headers
// met on the way are collected and applied to the entry that follows them. A stream that ends
// without the marker is an error, as reading the next block fails.
base::Result<std::optional<TarEntry>> TarReader::Next() {
  if (ended_) return std::optional<TarEntry>();
  // What the caller left of the previous entry, and its padding.
  TRY(Skip(left_ + static_cast<int64_t>(pad_)));
  left_ = 0;
  pad_ = 0;
  std::string long_name, long_link;
  std::map<std::string, std::string> pax;
  for (;;) {
    char block[512];
    TRY(src_->Read(block, sizeof block));
    bool zero = true;
    for (char c : block) {
      if (c != 0) {
        zero = false;
        break;
      }
    }
    if (zero) {
      // The end marker. What follows is padding, read to the end of the compressed stream so
      // that a cut or damaged stream is noticed even after the last entry.
      ended_ = true;
      for (;;) {
        char pad[4096];
        size_t got = TRY(src_->ReadSome(pad, sizeof pad));
        if (got == 0) break;
      }
      return std::optional<TarEntry>();
    }
    if (!ChecksumOK(block)) return base::Error::New("archive header is damaged");
    std::optional<int64_t> size = Octal(block, 124, 12);
    std::optional<int64_t> mode = Octal(block, 100, 8);
    if (!size || !mode) return base::Error::New("archive header is damaged");
    char type = block[156];
    // 'x' is a pax header for the next entry; 'L' and 'K' carry a GNU long name and long link
    // target. The body of a global 'g' header has to be read to reach the next block, but its
    // values are not used.
    if (type == 'x' || type == 'L' || type == 'K' || type == 'g') {
      std::string body = TRY(ReadBody(*src_, *size));
      if (type == 'x') {
        pax = PaxRecords(body);
      } else if (type == 'L') {
        long_name = body.substr(0, body.find('\0'));
      } else if (type == 'K') {
        long_link = body.substr(0, body.find('\0'));
      }
      continue;
    }
    TarEntry e;
    e.type = type;
    e.mode = *mode;
    e.name = Field(block, 0, 100);
    if (std::memcmp(block + 257, "ustar", 5) == 0) {
      std::string prefix = Field(block, 345, 155);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    e.link = Field(block, 157, 100);
    // Later assignments win: pax values replace GNU long names, which replace the 100-byte header
    // fields.
    if (!long_name.empty()) e.name = long_name;
    if (!long_link.empty()) e.link = long_link;
    if (auto it = pax.find("path"); it != pax.end()) e.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) e.link = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      int64_t n = 0;
      bool ok = !it->second.empty();
      for (char c : it->second) ok = ok && c >= '0' && c <= '9' && (n = n * 10 + (c - '0')) >= 0;
      if (!ok) return base::Error::New("archive header is damaged");
      // The pax size replaces the header's before left_ and pad_ are set; otherwise the next
      // header would be looked for at the wrong place.
      size = n;
    }
    e.size = *size;
    left_ = *size;
    pad_ = Padding(*size);
    return std::optional<TarEntry>(std::move(e));
  }
}

// Reads the current entry's data and gives 0 once it is used up. It stops at left_, so it can't
// run into the padding or the next header; Next skips whatever is unread.
base::Result<size_t> TarReader::Read(char* out, size_t n) {
  size_t step = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  if (step == 0) return size_t{0};
  TRY(src_->Read(out, step));
  left_ -= static_cast<int64_t>(step);
  return step;
}

namespace {

base::Result<std::string> UnpackTar(const std::string& archive, ArchiveKind kind, const std::string& dest) {
  // Opened before Writer::Open, so a file that can't be opened leaves no destination folder
  // behind.
  auto reader = TarReader::Open(archive, kind);
  if (!reader.ok()) return base::Wrap(reader.error(), "updater");
  Writer w = TRY(Writer::Open(dest));
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto next = (*reader)->Next();
    if (!next.ok()) return base::Wrap(next.error(), "updater");
    if (!*next) break;
    const TarEntry& e = **next;
    std::vector<std::string> parts = TRY(EntryParts(e.name));
    switch (e.type) {
      // '0' and NUL both mark a regular file, and '7', a contiguous file, is unpacked as one too.
      case '0':
      case '\0':
      case '7': {
        Fd out = TRY(w.CreateFile(parts, e.name, static_cast<mode_t>(e.mode)));
        for (;;) {
          auto n = (*reader)->Read(buf.data(), buf.size());
          if (!n.ok()) return base::Wrap(n.error(), "updater");
          if (*n == 0) break;
          TRY(WriteAll(out.fd, std::string_view(buf.data(), *n)));
        }
        break;
      }
      case '5':
        TRY(w.MakeDir(parts, e.name));
        break;
      case '2':
        TRY(w.MakeSymlink(parts, e.name, e.link));
        break;
      case '1':
        TRY(w.MakeHardLink(parts, e.name, e.link));
        break;
      default:
        return Refused("unsupported entry type", e.name);
    }
  }
  return w.Result();
}

// --- zip -------------------------------------------------------------------------------------

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Little-endian, as zip stores its numbers. The bytes are widened before shifting because p[3] <<
// 24 would be done in a signed int and could overflow.
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `n` bytes at offset `at` without using the file position, so the directory, local
// headers and data can be read in whatever order is needed.
base::Error PreadAll(int fd, unsigned char* out, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", errno);
    }
    if (got == 0) return base::Error::New("updater: archive is cut short");
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return {};
}

base::Error Damaged() { return base::Error::New("updater: zip archive is damaged"); }

// Copies one entry's data (stored or deflated) through `sink`, checking its size and CRC-32.
base::Error ZipData(int fd, off_t at, uint64_t compressed, uint64_t size, uint16_t method, uint32_t crc,
                    const std::function<base::Error(std::string_view)>& sink) {
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  uLong sum = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  if (method == 0) {
    // Stored data is not compressed, so both sizes must agree.
    if (compressed != size) return Damaged();
    uint64_t left = size;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      TRY(PreadAll(fd, in.data(), n, at));
      at += static_cast<off_t>(n);
      left -= n;
      sum = crc32(sum, in.data(), static_cast<uInt>(n));
      TRY(sink(std::string_view(reinterpret_cast<char*>(in.data()), n)));
    }
    produced = size;
  } else if (method == 8) {
    z_stream zs{};
    // Negative window bits select raw deflate, since zip entries have no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Damaged();
    // Frees the inflate state on each way out, the early returns hidden in TRY included.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&zs};
    uint64_t left = compressed;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (left == 0) return Damaged();
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
        TRY(PreadAll(fd, in.data(), n, at));
        at += static_cast<off_t>(n);
        left -= n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return Damaged();
      size_t n = out.size() - zs.avail_out;
      produced += n;
      // Checked before the sink is called, so no more than the declared size gets written, however
      // far the data would expand.
      if (produced > size) return Damaged();
      sum = crc32(sum, out.data(), static_cast<uInt>(n));
      TRY(sink(std::string_view(reinterpret_cast<char*>(out.data()), n)));
    }
  } else {
    return base::Errorf("updater: zip compression method {} is not supported", method);
  }
  // The checksum is known only after the sink has taken the data, so on an error the caller must
  // not use what the sink received.
  if (produced != size || sum != crc) return Damaged();
  return {};
}

base::Result<std::string> UnpackZip(const std::string& archive, const std::string& dest) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return base::Errno("open", archive, errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return base::Errno("stat", archive, errno);
  off_t file_size = st.st_size;
  if (file_size < 22) return Damaged();
  // The end record is 22 bytes plus a comment of up to 65535, so it must start within the last
  // 65557 bytes.
  size_t tail_len = static_cast<size_t>(std::min<off_t>(file_size, 22 + 65535));
  std::vector<unsigned char> tail(tail_len);
  TRY(PreadAll(fd.fd, tail.data(), tail_len, file_size - static_cast<off_t>(tail_len)));
  std::optional<size_t> eocd;
  // Searches backwards for the signature, and accepts it only where the comment length reaches
  // exactly to the end of the file. With 122 bytes and no comment, i starts at 100 and 100 + 22 +
  // 0 = 122 matches.
  for (size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (U32(&tail[i]) == 0x06054b50 && i + 22 + U16(&tail[i + 20]) == tail_len) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return Damaged();
  const unsigned char* e = &tail[*eocd];
  uint16_t entries = U16(e + 10);
  uint32_t cd_size = U32(e + 12), cd_offset = U32(e + 16);
  // Disk numbers other than 0, or differing entry counts, mean an archive split over several
  // disks.
  if (U16(e + 4) != 0 || U16(e + 6) != 0 || U16(e + 8) != entries) return Damaged();
  // All-ones values say that the real number is in a zip64 record, so they must not be taken as
  // counts or offsets.
  if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    return base::Error::New("updater: zip64 archives are not supported");
  }
  // Added in 64 bits so that the sum can't wrap, and checked before the buffer of cd_size bytes is
  // allocated.
  if (static_cast<uint64_t>(cd_offset) + cd_size > static_cast<uint64_t>(file_size)) return Damaged();
  std::vector<unsigned char> cd(cd_size);
  TRY(PreadAll(fd.fd, cd.data(), cd_size, cd_offset));
  Writer w = TRY(Writer::Open(dest));
  size_t pos = 0;
  for (uint16_t i = 0; i < entries; ++i) {
    if (pos + 46 > cd.size() || U32(&cd[pos]) != 0x02014b50) return Damaged();
    const unsigned char* h = &cd[pos];
    uint16_t made_by = U16(h + 4), flags = U16(h + 8), method = U16(h + 10);
    uint32_t crc = U32(h + 16), compressed = U32(h + 20), size = U32(h + 24);
    uint16_t name_len = U16(h + 28), extra_len = U16(h + 30), comment_len = U16(h + 32);
    uint32_t external = U32(h + 38), local = U32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) return Damaged();
    std::string name(reinterpret_cast<const char*>(h + 46), name_len);
    // `pos` now points at the next record, while `h` still points at this one.
    pos += 46 + name_len + extra_len + comment_len;
    if (flags & 1) return Refused("encrypted entry", name);
    if (compressed == 0xffffffff || size == 0xffffffff || local == 0xffffffff) {
      return base::Error::New("updater: zip64 archives are not supported");
    }
    unsigned char lh[30];
    TRY(PreadAll(fd.fd, lh, sizeof lh, local));
    if (U32(lh) != 0x04034b50) return Damaged();
    // The local header's own name and extra lengths are used because its extra field can differ
    // from the directory's. With local 1000, a 5-byte name and 4 extra bytes, the data starts at
    // 1000 + 30 + 5 + 4 = 1039. Sizes and CRC come from the directory.
    off_t data_at = static_cast<off_t>(local) + 30 + U16(lh + 26) + U16(lh + 28);
    if (static_cast<uint64_t>(data_at) + compressed > static_cast<uint64_t>(file_size)) return Damaged();
    // A high byte of 3 means the entry was made on Unix, with its mode in the upper 16 bits:
    // 0x81ED0000 gives 0100755, a regular file with 0755. Other systems give 0, which is unpacked
    // as a plain file with mode 0644.
    mode_t unix_mode = (made_by >> 8) == 3 ? static_cast<mode_t>(external >> 16) : 0;
    std::vector<std::string> parts = TRY(EntryParts(name));
    if (!name.empty() && name.back() == '/') {
      TRY(w.MakeDir(parts, name));
    } else if (S_ISLNK(unix_mode)) {
      // The target is gathered in memory, and ZipData holds the data to `size`, so this check
      // bounds the string.
      if (size > 4096) return Refused("link target too long", name);
      std::string target;
      TRY(ZipData(fd.fd, data_at, compressed, size, method, crc, [&](std::string_view b) -> base::Error {
        target.append(b);
        return {};
      }));
      TRY(w.MakeSymlink(parts, name, target));
    } else if (unix_mode == 0 || S_ISREG(unix_mode)) {
      mode_t mode = (unix_mode & 0777) != 0 ? (unix_mode & 0777) : 0644;
      Fd out = TRY(w.CreateFile(parts, name, mode));
      TRY(ZipData(fd.fd, data_at, compressed, size, method, crc,
                  [&](std::string_view b) { return WriteAll(out.fd, b); }));
    } else if (S_ISDIR(unix_mode)) {
      TRY(w.MakeDir(parts, name));
    } else {
      return Refused("unsupported entry type", name);
    }
  }
  return w.Result();
}

}  // namespace

// Goes by the name's ending alone and is case-sensitive: "x.tgz" is gzip, while "x.TGZ" and a
// plain "x.tar" give kNone.
ArchiveKind ArchiveKindOf(std::string_view name) {
  if (name.ends_with(".zip")) return ArchiveKind::kZip;
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return ArchiveKind::kTarGzip;
  if (name.ends_with(".tar.bz2")) return ArchiveKind::kTarBzip2;
  return ArchiveKind::kNone;
}

// `dest` must not exist yet, though its parent must. On success the result is dest plus "/" and
// the top entry's name, which can be a file as well as a folder.
base::Result<std::string> Unpack(const std::string& archive, ArchiveKind kind, const std::string& dest) {
  switch (kind) {
    case ArchiveKind::kZip:
      return UnpackZip(archive, dest);
    case ArchiveKind::kTarGzip:
    case ArchiveKind::kTarBzip2:
      return UnpackTar(archive, kind, dest);
    case ArchiveKind::kNone:
      break;
  }
  return base::Error::New("updater: not an archive");
}

}  // namespace platform::webapp::updater
