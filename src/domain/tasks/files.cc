/*
 * Reads a record file whole within fixed limits, and trims and case-maps text. ReadRecordFile
 * opens the path once and makes its checks on that descriptor before it reads to the end of file.
 * Lower and FoldCase share MapRunes, which decodes UTF-8 one code point at a time. No state is
 * kept between calls.
 */
#include "domain/tasks/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include "base/format.h"
#include "base/strings.h"
#include "domain/tasks/store.h"

namespace domain::tasks::internal {

base::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  // A dangling link counts as existing, because lstat looks at the link itself. Failures other
  // than ENOENT come back as errors, not as "absent".
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Errno("lstat", path, errno);
}

bool IsJSONFile(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".json";
}

namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8proc_int32_t rune = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &rune);
    // An invalid byte is copied as it is and skipped alone, so the loop always moves forward and
    // decoding resumes at the next byte.
    if (n <= 0) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(map(rune), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

std::string Lower(std::string_view s) {
  return MapRunes(s, [](utf8proc_int32_t r) { return utf8proc_tolower(r); });
}

std::string FoldCase(std::string_view s) {
  return MapRunes(s, [](utf8proc_int32_t r) { return utf8proc_tolower(utf8proc_toupper(r)); });
}

base::Result<std::string> ReadRecordFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO; the type is refused below, through
  // fstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return base::Errorf("open {}: is a symbolic link", path);
    return base::Errno("open", path, code);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  if (st.st_size > kMaxRecordFileBytes) {
    return base::Errorf("read {}: file is larger than {} bytes", path, kMaxRecordFileBytes);
  }
  std::string out;
  // The spare byte lets a file of unchanged size reach the read that returns 0 without growing the
  // buffer.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The buffer stops at the limit plus one byte; filling it means the file grew past the limit
      // after fstat.
      if (out.size() > static_cast<size_t>(kMaxRecordFileBytes)) {
        return base::Errorf("read {}: file is larger than {} bytes", path, kMaxRecordFileBytes);
      }
      out.resize(std::min(out.size() * 2, static_cast<size_t>(kMaxRecordFileBytes) + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace domain::tasks::internal
