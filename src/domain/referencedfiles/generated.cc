// Images a provider CLI generated during a Turn become files the reply links.

#include <cmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "domain/referencedfiles/internal.h"
#include "platform/digest/digest.h"

namespace domain::referencedfiles {

using namespace internal;

namespace {

// Makes sure that each generated image ends up linked from the reply, saving a copy only when its
// bytes are not linked already. CompleteGeneratedImages first hashes the images the reply links,
// then takes the records in order: it resolves the bytes from the saved path or the base64 text,
// skips known digests, writes a new file and adds a link. Each step works on the reply left by the
// one before. A failed record adds an error and the rest go on, so the caller can get a changed
// reply and errors together.
constexpr size_t kMaxBase64 = 139810136;

struct Resolved {
  std::string bytes;
  std::string format;
};

base::Result<Resolved> ProbeGeneratedImage(std::string bytes) {
  // Checked before probing, so an oversized image gets its own error instead of being reported as
  // unavailable.
  if (bytes.size() > static_cast<size_t>(kMaxImageBytes)) return base::Error(kErrImageTooLarge);
  auto probe = ProbeImage(BytesReader(bytes), bytes.size());
  if (!probe.ok() || !probe->previewable) return base::Error(kErrUnavailable);
  // The bytes are moved only now, after the probe has finished reading them.
  return Resolved{std::move(bytes), probe->format};
}

// Accepts only an absolute path with an image extension whose content has the matching format; a
// JPEG named "a.png" is refused.
base::Result<Resolved> ReadGeneratedImage(const std::string& path) {
  if (!path.starts_with("/") || Classify(path).kind != "image") return base::Error(kErrUnavailable);
  OpenedFile opened = TRY(OpenRegularFile(path));
  if (opened.info.st_size > kMaxImageBytes) return base::Error(kErrImageTooLarge);
  std::string bytes(static_cast<size_t>(opened.info.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(opened.file.fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The file may have shrunk since fstat, or a read may have failed; the probe then judges just
  // the bytes that arrived.
  bytes.resize(got);
  Resolved r = TRY(ProbeGeneratedImage(std::move(bytes)));
  if (!MatchesExtension(path, r.format)) return base::Error(kErrUnavailable);
  return r;
}

base::Result<std::string> DecodeBase64(std::string_view in) {
  std::optional<std::string> out = base::Base64DecodeCanonical(in);
  if (!out) return base::Error(kErrInvalidEncoding);
  return std::move(*out);
}

base::Result<Resolved> ResolveGeneratedImage(const std::string& saved_path, std::string_view base64) {
  if (saved_path.starts_with("/")) {
    // A failure here is dropped in favour of the base64 text, so the error a caller sees is the
    // one from that second source.
    if (auto r = ReadGeneratedImage(saved_path); r.ok()) return r;
  }
  // Compared before decoding, so an oversized text costs no decoding work or memory.
  if (base64.size() > kMaxBase64) return base::Error(kErrImageTooLarge);
  std::string bytes = TRY(DecodeBase64(base64));
  return ProbeGeneratedImage(std::move(bytes));
}

base::Result<std::string> SaveGeneratedImage(const std::string& folder, const std::string& bytes,
                                             const std::string& format) {
  if (!folder.starts_with("/")) return base::Error(kErrOutputNotAbsolute);
  std::string dir = CleanPath(folder) + "/generated-images";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error_code overload reports failure here instead of throwing.
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  std::string path;
  int fd = -1;
  // O_EXCL makes the open fail if the name exists, so no file is overwritten. Only that failure
  // draws a new random name, up to 100 times; another error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t r = 0;
    TRY(base::RandomBytes({reinterpret_cast<unsigned char*>(&r), sizeof r}));
    path = fmt::format("{}/image-{}.{}", dir, r, format);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Errno("open", path, errno);
  }
  if (fd < 0) return base::Errno("open", path, EEXIST);
  base::Error write_err;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
      write_err = base::Errno("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  base::Error close_err;
  // Delayed write errors can surface at close, so a failure here also removes the file and no
  // partial image is left to link.
  if (::close(fd) != 0) close_err = base::Errno("close", path, errno);
  if (write_err || close_err) {
    ::unlink(path.c_str());
    return base::Join(write_err, close_err);
  }
  return path;
}

std::string FileURL(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr;
    // strchr also matches the terminating NUL of its string, so a zero byte has to be excluded
    // separately.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Entry n - 1 is the byte offset of line n: "a\nb" gives {0, 2}.
std::vector<size_t> LineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

}  // namespace

std::string internal::AppendGeneratedImageLink(const std::string& reply, const std::string& path) {
  std::string link = "[Generated image](<" + FileURL(path) + ">)";
  if (base::strings::TrimSpace(reply).empty()) return link;
  std::string combined = reply + "\n\n" + link;
  std::vector<Candidate> found = MarkdownCandidates(combined);
  for (const Candidate& c : found) {
    // The combined text is parsed again to prove that the link works where it was put, not as text
    // inside another block.
    if (c.path == path) return combined;
  }
  // With no link found at all there is no earlier one to keep in front, so the new link leads the
  // reply.
  if (found.empty()) return link + "\n\n" + reply;
  // The link was absorbed by the reply's last block (an unclosed code fence): put it before
  // the line where that block begins.
  cmark_node* doc = cmark_parse_document(combined.data(), combined.size(), CMARK_OPT_SOURCEPOS);
  int line = 1;
  if (doc != nullptr) {
    if (cmark_node* last = cmark_node_last_child(doc)) line = cmark_node_get_start_line(last);
    cmark_node_free(doc);
  }
  std::vector<size_t> starts = LineStarts(reply);
  if (line <= 1 || static_cast<size_t>(line) > starts.size()) return link + "\n\n" + reply;
  size_t at = starts[static_cast<size_t>(line) - 1];
  return reply.substr(0, at) + "\n\n" + link + "\n\n" + reply.substr(at);
}

base::Partial<std::string> CompleteGeneratedImages(std::string reply, const std::string& output_folder,
                                                   const std::vector<GeneratedImage>& images) {
  if (images.empty()) return {std::move(reply), {}};
  std::set<std::string> checked, readable, digests;
  for (const Candidate& c : MarkdownCandidates(reply)) {
    // Distinct paths count toward the limit whether or not they can be read; repeated ones are
    // skipped below without adding to it.
    if (checked.size() >= static_cast<size_t>(kReferenceLimit)) break;
    if (!checked.insert(c.path).second) continue;
    if (auto r = ReadGeneratedImage(c.path); r.ok()) {
      readable.insert(c.path);
      digests.insert(platform::digest::Sha256Hex(r->bytes));
    }
  }
  std::vector<base::Error> errors;
  for (size_t i = 0; i < images.size(); ++i) {
    const GeneratedImage& image = images[i];
    std::string saved = image.saved_path;
    if (!saved.empty() && saved.starts_with("/")) {
      std::string clean = CleanPath(saved);
      if (checked.count(clean)) {
        // The reply already links this readable image, so there is nothing to do.
        if (readable.count(clean)) continue;
        // Linked but already found unreadable: clearing the path avoids a second read and leaves
        // the base64 text as the source.
        saved.clear();
      }
    }
    auto resolved = ResolveGeneratedImage(saved, image.base64);
    if (!resolved.ok()) {
      errors.push_back(
          base::Error::WithCause(fmt::format("generated image {}: {}", i + 1, resolved.error()), resolved.error()));
      continue;
    }
    std::string digest = platform::digest::Sha256Hex(resolved->bytes);
    if (digests.count(digest)) continue;
    auto path = SaveGeneratedImage(output_folder, resolved->bytes, resolved->format);
    if (!path.ok()) {
      errors.push_back(
          base::Error::WithCause(fmt::format("generated image {}: {}", i + 1, path.error()), path.error()));
      continue;
    }
    // Recorded only after a successful save, so a later record with the same bytes gets another
    // try if this one failed.
    digests.insert(digest);
    reply = AppendGeneratedImageLink(reply, *path);
  }
  return {std::move(reply), base::Join(std::move(errors))};
}

}  // namespace domain::referencedfiles
