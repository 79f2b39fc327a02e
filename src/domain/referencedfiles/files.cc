// Classification, the file checks and text previews.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/no_destructor.h"
#include "base/utf8.h"
#include "domain/referencedfiles/internal.h"

namespace domain::referencedfiles::internal {
namespace {

// Sorts a path into a kind by its extension alone, then opens the file to learn whether it is
// regular and can be previewed. Content checks start from OpenRegularFile, which returns a
// descriptor with the fstat data taken from it, so type, size and bytes describe one file even if
// the path is replaced meanwhile. Text is judged by reading a bounded prefix, images by the image
// prober. Failed checks come back as kErrUnavailable; the version error has its own sentinel and
// carries kErrUnavailable as its cause.
class VersionChangedNode final : public base::ErrorNode {
 public:
  VersionChangedNode() : causes_{base::Error(kErrUnavailable)} {}
  void Format(std::string& out) const override { out += "referenced file unavailable: image preview version changed"; }
  std::span<const base::Error> Causes() const override { return causes_; }
  // Sentinels are compared by address, so a copy of kErrVersionChanged would not match.
  bool Matches(const base::Sentinel& s) const override { return &s == &kErrVersionChanged; }

 private:
  std::vector<base::Error> causes_;
};

// Filled on first use and only read afterwards. Keys must be lower case and include the dot, the
// form Extension returns. emplace keeps the first entry, so an extension added twice would keep
// its earlier classification.
const std::unordered_map<std::string, Classification>& Table() {
  static const base::NoDestructor<std::unordered_map<std::string, Classification>> table([] {
    std::unordered_map<std::string, Classification> t;
    auto add = [&](std::initializer_list<const char*> exts, const char* kind, const char* presentation,
                   const char* language) {
      for (const char* e : exts) t.emplace(e, Classification{kind, presentation, language});
    };
    add({".jpg", ".jpeg", ".png", ".gif", ".webp"}, "image", "", "");
    add({".txt", ".rst", ".csv", ".tsv", ".log"}, "text", "plain", "");
    add({".md", ".markdown"}, "text", "markdown", "");
    add({".json", ".jsonl"}, "text", "code", "json");
    add({".yaml", ".yml"}, "text", "code", "yaml");
    add({".toml"}, "text", "code", "toml");
    add({".xml"}, "text", "code", "xml");
    add({".ini", ".cfg", ".conf"}, "text", "code", "ini");
    add({".diff", ".patch"}, "text", "code", "diff");
    add({".go"}, "text", "code", "go");
    add({".rs"}, "text", "code", "rust");
    add({".py"}, "text", "code", "python");
    add({".rb"}, "text", "code", "ruby");
    add({".js", ".mjs", ".cjs"}, "text", "code", "javascript");
    add({".jsx"}, "text", "code", "jsx");
    add({".ts"}, "text", "code", "typescript");
    add({".tsx"}, "text", "code", "tsx");
    add({".html"}, "text", "code", "html");
    add({".css"}, "text", "code", "css");
    add({".scss"}, "text", "code", "scss");
    add({".sql"}, "text", "code", "sql");
    add({".sh", ".bash", ".zsh"}, "text", "code", "shellscript");
    add({".fish"}, "text", "code", "fish");
    add({".c", ".h"}, "text", "code", "c");
    add({".cc", ".cpp", ".hpp"}, "text", "code", "cpp");
    add({".java"}, "text", "code", "java");
    add({".kt"}, "text", "code", "kotlin");
    add({".swift"}, "text", "code", "swift");
    add({".lua"}, "text", "code", "lua");
    add({".pdf"}, "pdf", "", "");
    return t;
  }());
  return *table;
}

}  // namespace

const base::Error& VersionChangedError() {
  static const base::NoDestructor<base::Error> err(base::Error::Make<VersionChangedNode>());
  return *err;
}

// Only the last path component counts: "a.d/file" gives "", "x.tar.GZ" gives ".gz", and a dot file
// such as ".conf" is all extension.
std::string Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  // ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return ext;
}

Classification Classify(std::string_view path) {
  auto it = Table().find(Extension(path));
  if (it == Table().end()) return {"file", "", ""};
  return it->second;
}

// Returns a bit set. Preview is added only for the two kinds that ValidateOpenSupportedContent
// accepts.
unsigned OperationsForKind(std::string_view kind) {
  if (kind == "image" || kind == "text") return kPreview | kOpen | kReveal | kDownload;
  return kOpen | kReveal | kDownload;
}

// Closes the descriptor already held before taking over the other one, and leaves the source empty
// so that only one File closes it.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

base::Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the call, so a second Close or the destructor cannot close a number the system
  // has since given to another file.
  fd_ = -1;
  // On Linux the descriptor is already released when close reports EINTR, so this counts as closed
  // and is not retried.
  if (::close(fd) != 0 && errno != EINTR) return base::Errno("close", "", errno);
  return {};
}

base::Result<OpenedFile> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Error(kErrUnavailable);
  OpenedFile out;
  // Ownership is taken before the checks, so the early return below closes the descriptor.
  out.file = File(fd);
  if (::fstat(fd, &out.info) != 0 || !S_ISREG(out.info.st_mode)) return base::Error(kErrUnavailable);
  // Reads of a regular file never block; plain reads keep the code simple.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return out;
}

std::pair<bool, int64_t> ReadableRegular(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened.ok()) return {false, 0};
  int64_t size = opened->info.st_size;
  if (opened->file.Close()) return {false, 0};
  return {true, size};
}

// Follows symbolic links and checks the type without opening, so success does not show that the
// file can be read.
base::Result<struct stat> Revalidate(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return base::Error(kErrUnavailable);
  return info;
}

// The first value tells whether the path itself is a link. A dangling link gives true with an
// empty target.
std::pair<bool, std::string> InspectReference(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {false, ""};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {true, ""};
  return {true, resolved};
}

base::Result<TextPreview> ReadOpenTextPreview(int fd) {
  // The extra byte tells a file of exactly kTextPreviewBytes, which is complete, from a longer
  // one.
  std::string buf(kTextPreviewBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // pread leaves the descriptor's own offset alone, so the same open file can be read again from
    // the start.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(kErrUnavailable);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bool complete = got <= kTextPreviewBytes;
  buf.resize(complete ? got : kTextPreviewBytes);
  TextPreview out;
  // Just after the 20,000th line feed, when there is one.
  size_t cut = std::string::npos;
  int lines = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\n' && ++lines == kTextPreviewLines) {
      cut = i + 1;
      break;
    }
  }
  if (cut == std::string::npos) {
    if (!complete) {
      // The byte limit may have split a line or a UTF-8 sequence, so the partial last line is
      // dropped. A prefix without any line feed leaves an empty, truncated preview.
      size_t last = buf.rfind('\n');
      buf.resize(last == std::string::npos ? 0 : last + 1);
      out.truncated = true;
    }
  } else if (cut < buf.size() || !complete) {
    buf.resize(cut);
    out.truncated = true;
  }
  // Runs after the cut, so a character split by the byte limit does not fail the check. A NUL byte
  // marks the content as not text.
  if (buf.find('\0') != std::string::npos || !base::utf8::Valid(buf)) return base::Error(kErrUnavailable);
  out.bytes = std::move(buf);
  return out;
}

base::Result<TextPreview> ReadTextPreview(const std::string& path) {
  OpenedFile opened = TRY(OpenRegularFile(path));
  TextPreview out = TRY(ReadOpenTextPreview(opened.file.fd()));
  // The size of the whole file, which can exceed the bytes in the preview.
  out.size = opened.info.st_size;
  if (opened.file.Close()) return base::Error(kErrUnavailable);
  return out;
}

base::Result<ContentCheck> ValidateOpenSupportedContent(OpenedFile& file, const std::string& path,
                                                        std::string_view kind) {
  ContentCheck out;
  if (kind == "text") {
    auto preview = ReadOpenTextPreview(file.file.fd());
    out.byte_size = file.info.st_size;
    // Unreadable or non-text content is not an error here; the check succeeds with
    // preview_eligible false.
    out.preview_eligible = preview.ok();
    out.truncated = preview.ok() && preview->truncated;
    return out;
  }
  if (kind == "image") {
    auto probe = ProbeOpenImage(file.file.fd(), path, static_cast<uint64_t>(file.info.st_size));
    out.preview_eligible = probe.ok() && probe->previewable;
    // Set even when the probe fails, since the version comes from file metadata and not from the
    // picture.
    out.preview_version = ImageVersion(file.info);
    out.byte_size = file.info.st_size;
    return out;
  }
  return base::Error(kErrUnavailable);
}

base::Result<ContentCheck> ValidateSupportedContent(const std::string& path, std::string_view kind) {
  OpenedFile opened = TRY(OpenRegularFile(path));
  ContentCheck out = TRY(ValidateOpenSupportedContent(opened, path, kind));
  (void)opened.file.Close();
  return out;
}

// Any regular file that opens for reading passes, whatever its kind.
base::Error ValidateNativeTarget(const std::string& path) {
  OpenedFile opened = TRY(OpenRegularFile(path));
  if (opened.file.Close()) return kErrUnavailable;
  return {};
}

}  // namespace domain::referencedfiles::internal
