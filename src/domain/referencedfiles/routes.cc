// The download, archive and image preview routes under "/referenced-files/".

#include <time.h>
#include <zlib.h>

#include <cstring>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "domain/referencedfiles/internal.h"
#include "platform/digest/digest.h"
#include "platform/http/servecontent.h"
#include "platform/mimetypes/mimetypes.h"

namespace domain::referencedfiles {

using namespace internal;
namespace http = platform::http;

namespace {

// Answers GET and HEAD requests below the prefix in one of three ways: a single file as an
// attachment, a set of images as one ZIP, or a preview rendition of an image. AssetMiddleware
// sends matching paths to DownloadHandler, which leaves the I/O thread and calls ServeDownload,
// and that picks the branch from the path and the query. A request names its file by a capability
// that the registry resolves to a path, not by the path itself. Refusals have to be decided before
// the header is written, because after that an answer can only be cut short.
constexpr std::string_view kPrefix = "/referenced-files/";
constexpr std::string_view kArchivePath = "/referenced-files/images.zip";
// Counts the values given, so a repeated capability counts again. The archive holds every entry's
// file open until the end, so this also bounds the descriptors one request keeps.
constexpr size_t kMaxArchiveEntries = 20;

void SetDownloadSecurityHeaders(http::ResponseWriter& w) {
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.headers().Set("Cache-Control", "no-store");
}

// Passes everything through; a status below `secure_from` keeps the headers the handler set,
// others get the security headers again just before they go out.
class SafetyWriter final : public http::ResponseWriter {
 public:
  SafetyWriter(http::ResponseWriter& inner, int secure_from) : inner_(inner), secure_from_(secure_from) {}
  platform::httpmsg::Headers& headers() override { return inner_.headers(); }
  void WriteHeader(int status) override {
    // The headers are set just before the inner writer sends them, so they replace whatever
    // ServeContent left there. Once a header has gone out, changing the fields would no longer
    // reach the client, hence the guard.
    if (status >= secure_from_ && !inner_.header_written()) SetDownloadSecurityHeaders(inner_);
    inner_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override { return inner_.Write(data); }
  base::Error Flush() override { return inner_.Flush(); }
  bool header_written() const override { return inner_.header_written(); }
  int status() const override { return inner_.status(); }

 private:
  http::ResponseWriter& inner_;
  int secure_from_;
};

// Shared answer for a bad path, an unknown capability, a wrong kind and an unreadable file, so a
// client cannot tell from it which check failed.
void DownloadNotFound(http::ResponseWriter& w) {
  SetDownloadSecurityHeaders(w);
  http::WriteText(w, 404, kErrUnavailable.text());
}

std::optional<std::string> DownloadCapability(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  // The capability is exactly one path segment: "/referenced-files/abc" gives "abc", while
  // "/referenced-files/" and "/referenced-files/abc/x" give nothing.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// Every value of `name` in the query, in order.
std::vector<std::string> QueryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a further '&', amp is npos and substr takes the whole rest; the next line then
    // empties the query, which ends the loop.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = http::PercentDecode(part.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value =
        eq == std::string_view::npos ? std::optional<std::string>("") : http::PercentDecode(part.substr(eq + 1), true);
    // A value that does not decode is dropped without failing the list, and a name without '='
    // counts as an empty value. For "x=1&&capability=a&capability=b" and the name "capability" the
    // result is "a", "b".
    if (value) out.push_back(*value);
  }
  return out;
}

// strchr also finds the terminating zero of its string, so c == 0 would match without the second
// test.
bool IsTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string FileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- the archive ----

struct ArchiveEntry {
  // Stays open from the checks until the copy, so the size announced and the bytes sent belong to
  // the same opened file.
  OpenedFile file;
  std::string name;
  uint16_t dos_time = 0, dos_date = 0;
  uint32_t mode = 0;
  // Known only after the content has been copied; the data descriptor and the central directory,
  // both written later, read it from here.
  uint32_t crc = 0;
  // Position of the entry's local header, counted from the start of the archive.
  uint64_t offset = 0;
};

// ZIP numbers are little-endian. Put32 sends its low half first, so 0x04034b50 goes out as the
// bytes 50 4b 03 04.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

void DosTime(time_t t, uint16_t& time_out, uint16_t& date_out) {
  struct tm tm {};
  localtime_r(&t, &tm);
  // The year field counts from 1980 and cannot go negative, so earlier times are clamped to the
  // first day it can express.
  if (tm.tm_year < 80) {
    time_out = 0;
    date_out = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are stored in steps of two. 2024-03-05 14:30:21 packs to time 0x73ca (14, 30, 10) and
  // date 0x5865 (44, 3, 5), so it reads back as 14:30:20.
  time_out = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date_out = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

constexpr uint16_t kFlags = 0x0808;  // data descriptor follows, UTF-8 names

// The fixed part is 30 bytes, a number ServeImageDownload repeats when it computes offsets and the
// total length. A field added here has to be added there too.
std::string LocalHeader(const ArchiveEntry& e) {
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, 20);
  Put16(h, kFlags);
  Put16(h, 0);  // stored
  Put16(h, e.dos_time);
  Put16(h, e.dos_date);
  Put32(h, 0);  // CRC-32 in the data descriptor
  Put32(h, static_cast<uint32_t>(e.file.info.st_size));
  Put32(h, static_cast<uint32_t>(e.file.info.st_size));
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, 0);
  h += e.name;
  return h;
}

// Always 16 bytes. It carries the checksum that was still unknown when the local header went out,
// which lets the content be streamed in a single pass.
std::string DataDescriptor(const ArchiveEntry& e) {
  std::string d;
  Put32(d, 0x08074b50);
  Put32(d, e.crc);
  Put32(d, static_cast<uint32_t>(e.file.info.st_size));
  Put32(d, static_cast<uint32_t>(e.file.info.st_size));
  return d;
}

// Lists the entries again with their offsets, 46 bytes plus the name for each, and closes with a
// 22-byte end record. It must run after the last entry is copied, since it needs every checksum;
// start is the number of bytes written before it.
std::string CentralDirectory(const std::vector<ArchiveEntry>& entries, uint64_t start) {
  std::string dir;
  for (const ArchiveEntry& e : entries) {
    Put32(dir, 0x02014b50);
    Put16(dir, (3 << 8) | 20);  // made on Unix
    Put16(dir, 20);
    Put16(dir, kFlags);
    Put16(dir, 0);
    Put16(dir, e.dos_time);
    Put16(dir, e.dos_date);
    Put32(dir, e.crc);
    Put32(dir, static_cast<uint32_t>(e.file.info.st_size));
    Put32(dir, static_cast<uint32_t>(e.file.info.st_size));
    Put16(dir, static_cast<uint16_t>(e.name.size()));
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    // The upper half of the external attributes holds the Unix mode, which matches the Unix mark
    // in the version field: mode 0100644 (0x81a4) becomes 0x81a40000.
    Put32(dir, e.mode << 16);
    Put32(dir, static_cast<uint32_t>(e.offset));
    dir += e.name;
  }
  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<uint16_t>(entries.size()));
  Put16(end, static_cast<uint16_t>(entries.size()));
  Put32(end, static_cast<uint32_t>(dir.size()));
  Put32(end, static_cast<uint32_t>(start));
  Put16(end, 0);
  return dir + end;
}

// Names are compared in lower case, so entries stay distinct when unpacked on a file system that
// ignores case, but they are returned in their own case. "a.png", "A.png", "a.png" become "a.png",
// "A (2).png", "a (3).png": the third skips 2 because "a (2).png" is already taken.
std::string UniqueEntryName(std::string name, std::set<std::string>& taken) {
  for (char& c : name) {
    if (c == '\\') c = '_';
  }
  if (taken.insert(base::strings::ToLowerASCII(name)).second) return name;
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (taken.insert(base::strings::ToLowerASCII(candidate)).second) return candidate;
  }
}

// Checks and opens every file first, then streams. One bad capability refuses the whole archive,
// which is possible only while no header has been sent.
void ServeImageDownload(Registry& registry, http::ResponseWriter& w, http::Request& req) {
  std::vector<std::string> caps = QueryValues(req.raw_query, "capability");
  if (caps.empty() || caps.size() > kMaxArchiveEntries) return DownloadNotFound(w);
  std::vector<ArchiveEntry> entries;
  std::set<std::string> taken;
  uint64_t total = 0;
  for (const std::string& cap : caps) {
    auto record = registry.Resolve(cap, kDownload);
    if (!record.ok() || record->kind != "image") return DownloadNotFound(w);
    auto opened = OpenRegularFile(record->path);
    if (!opened.ok()) return DownloadNotFound(w);
    ArchiveEntry e;
    e.file = std::move(*opened);
    e.name = UniqueEntryName(FileName(record->path), taken);
    DosTime(e.file.info.st_mtim.tv_sec, e.dos_time, e.dos_date);
    e.mode = e.file.info.st_mode & 0xffff;
    e.offset = total;
    // Must equal what the copy loop writes for the entry: header, name, content, descriptor. A
    // 100-byte "a.png" takes 30 + 5 + 100 + 16 = 151 bytes, so a second entry starts at offset
    // 151. Alone, with a directory of 22 + 46 + 5 = 73, it gives a Content-Length of 224.
    total += 30 + e.name.size() + static_cast<uint64_t>(e.file.info.st_size) + 16;
    entries.push_back(std::move(e));
  }
  uint64_t dir_size = 22;
  for (const ArchiveEntry& e : entries) dir_size += 46 + e.name.size();
  // Plain ZIP offsets and sizes end at 4 GiB.
  if (total + dir_size > 0xffffffffu) return DownloadNotFound(w);
  SetDownloadSecurityHeaders(w);
  w.headers().Set("Content-Type", "application/zip");
  w.headers().Set("Content-Disposition", AttachmentDisposition("images.zip"));
  // The length is announced so that a file that shrank while it is copied cuts the answer
  // short where the client can see it.
  w.headers().Set("Content-Length", std::to_string(total + dir_size));
  if (req.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  w.WriteHeader(200);
  std::vector<char> buf(4096);
  for (ArchiveEntry& e : entries) {
    if (w.Write(LocalHeader(e))) return;
    // Copies exactly the size taken when the file was opened. Bytes appended since then are left
    // out, so the announced length still holds.
    uint64_t left = static_cast<uint64_t>(e.file.info.st_size), at = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ssize_t n = ::pread(e.file.file.fd(), buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // A read error or an early end of file leaves the answer shorter than announced. The status
      // is already sent, so closing the connection is what shows the client that the archive is
      // incomplete.
      if (n <= 0) {
        req.close_after = true;
        return;
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
      at += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    e.crc = static_cast<uint32_t>(crc);
    if (w.Write(DataDescriptor(e))) return;
  }
  (void)w.Write(CentralDirectory(entries, total));
}

// ---- previews ----

int PreviewEdge(std::string_view value) {
  if (value == "choice") return 96;
  if (value == "inline") return 640;
  if (value == "detail") return 2560;
  return 0;
}

struct VersionReply {
  std::string version;
};
TW_JSON_FIELDS(VersionReply, base::json::Field("version", &VersionReply::version))

void ServeImagePreview(Manager& m, http::ResponseWriter& w, http::Request& req, const std::string& capability) {
  auto record = m.registry().Resolve(capability, kPreview);
  if (!record.ok() || record->kind != "image") return DownloadNotFound(w);
  std::string preview = req.QueryValue("preview").value_or("");
  // Lets a client learn the current version first and then pass it back as "v" to get a rendition
  // it may cache for long.
  if (preview == "version") {
    auto check = ValidateSupportedContent(record->path, "image");
    if (!check.ok() || !check->preview_eligible) return DownloadNotFound(w);
    SetDownloadSecurityHeaders(w);
    w.headers().Set("Content-Type", "application/json");
    if (req.method == "HEAD") {
      w.WriteHeader(200);
      return;
    }
    auto body = base::json::Marshal(VersionReply{check->preview_version});
    if (!body.ok()) return DownloadNotFound(w);
    (void)w.Write(*body + "\n");
    return;
  }
  int edge = PreviewEdge(preview);
  if (edge == 0) return DownloadNotFound(w);
  std::string expected = req.QueryValue("v").value_or("");
  auto rendition = m.images().PreviewVersion(req.ctx, record->path, edge, expected);
  base::Error err = rendition.ok() ? base::Error() : rendition.error();
  // Rendering takes time, so the file is checked again afterwards. Without this, a file replaced
  // meanwhile could be cached for a year under the old version. A request without "v" skips the
  // check, as its answer must be revalidated anyway.
  if (!err && !expected.empty()) {
    auto info = Revalidate(record->path);
    if (!info.ok()) {
      err = info.error();
    } else if (ImageVersion(*info) != expected) {
      err = VersionChangedError();
    }
  }
  if (err) {
    // Only a changed version is told apart, as 409, so the client can fetch the new version and
    // ask again; other errors look like an unknown capability.
    if (base::Is(err, kErrVersionChanged)) {
      SetDownloadSecurityHeaders(w);
      http::WriteText(w, 409, "Image preview version changed");
      return;
    }
    return DownloadNotFound(w);
  }
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.headers().Set("Content-Type", rendition->media_type);
  w.headers().Set("Cache-Control", expected.empty() ? "private, no-cache" : "private, max-age=31536000, immutable");
  w.headers().Set("ETag", "\"" + platform::digest::Sha256Hex(rendition->bytes) + "\"");
  // From 400 up, an error from ServeContent is sent as no-store instead of inheriting the long
  // cache lifetime; 200, 206 and 304 keep the headers set above.
  SafetyWriter safe(w, 400);
  (void)http::ServeContent(safe, req, http::BytesContent(rendition->bytes));
}

void ServeDownload(Manager& m, http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    SetDownloadSecurityHeaders(w);
    w.headers().Set("Allow", "GET, HEAD");
    http::WriteText(w, 405, "method not allowed");
    return;
  }
  // Must come before the capability is parsed, because "images.zip" is a single segment and would
  // pass for one.
  if (req.path == kArchivePath) return ServeImageDownload(m.registry(), w, req);
  auto capability = DownloadCapability(req.path);
  if (!capability) return DownloadNotFound(w);
  if (req.QueryValue("preview")) return ServeImagePreview(m, w, req, *capability);
  auto record = m.registry().Resolve(*capability, kDownload);
  if (!record.ok()) return DownloadNotFound(w);
  auto opened = OpenRegularFile(record->path);
  if (!opened.ok()) return DownloadNotFound(w);
  SetDownloadSecurityHeaders(w);
  // Downloads other than raster images go out as bytes to save: a text type would let an
  // Agent-written page (report.html, an XHTML .xml) render on the application's own origin,
  // next to the runtime-call endpoint, wherever a client ignores Content-Disposition.
  std::string type = "application/octet-stream";
  if (record->kind == "image") {
    std::string registered = platform::mimetypes::TypeByExtension(Extension(record->path));
    // SVG is an image type that can carry script, so it stays an octet stream like any other file.
    if (registered.starts_with("image/") && registered.find("svg") == std::string::npos) type = registered;
  }
  w.headers().Set("Content-Type", type);
  w.headers().Set("Content-Disposition", AttachmentDisposition(FileName(record->path)));
  // Zero covers every status, so 206, 304, 412 and 416 carry the security headers as well.
  SafetyWriter safe(w, 0);
  (void)http::ServeContent(
      safe, req,
      http::FileContent(opened->file.fd(), static_cast<uint64_t>(opened->info.st_size), opened->info.st_mtim.tv_sec));
}

}  // namespace

// Picks the simplest form the name allows: bare for a plain token, quoted for other ASCII,
// percent-encoded UTF-8 for the rest. So a.txt stays bare, "my file.txt" is quoted, and an é
// becomes %C3%A9.
std::string internal::AttachmentDisposition(std::string_view name) {
  std::string n(name);
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
      n = "download";
      // Leaving the loop here is required: the assignment above replaces the string being
      // iterated.
      break;
    }
  }
  if (base::strings::TrimSpace(n).empty() || n == ".") n = "download";
  bool ascii = true, token = true;
  for (unsigned char c : n) {
    if (c >= 0x80) ascii = false;
    if (!IsTokenChar(c)) token = false;
  }
  if (!ascii) {
    std::string out = "attachment; filename*=utf-8''";
    for (unsigned char c : n) {
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
        out += fmt::format("%{:02X}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
  if (token) return "attachment; filename=" + n;
  std::string out = "attachment; filename=\"";
  for (char c : n) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The handler keeps a plain pointer to the Manager, which therefore has to outlive any server
// using it. The writer and the request are captured by reference and must live until the offloaded
// work ends.
http::Handler Manager::DownloadHandler() {
  return [this](http::ResponseWriter& w, http::Request& req) {
    // Files are read and images decoded here, so the work leaves the I/O thread.
    w.Offload([this, &w, &req] {
      try {
        ServeDownload(*this, w, req);
      } catch (const std::exception&) {
        // With the header already sent, a second answer would corrupt the first, so the exception
        // then just ends the work.
        if (!w.header_written()) DownloadNotFound(w);
      }
    });
  };
}

http::Middleware Manager::AssetMiddleware() {
  return [this](http::Handler next) -> http::Handler {
    http::Handler download = DownloadHandler();
    return [next = std::move(next), download](http::ResponseWriter& w, http::Request& req) {
      // Takes everything below the prefix, so an unknown capability ends as a 404 here and does
      // not fall through to the next handler.
      if (req.path.starts_with(kPrefix)) return download(w, req);
      next(w, req);
    };
  };
}

}  // namespace domain::referencedfiles
