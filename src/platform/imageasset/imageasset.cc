/*
 * Turns image input from a data URL, raw bytes or a file into a size-limited PNG or JPEG, and
 * keeps such pictures in a folder under names made from their content. The Prepare functions all
 * end in Normalise, which checks the declared size, decodes, scales and encodes again; Store then
 * writes the result and returns its name. Read and Remove accept only names of the shape Store
 * produces, and Read also checks the bytes against the name. File contents are read through
 * descriptors that are compared with an earlier lstat where the content is not yet known. Nothing
 * is shared between calls except the folder on disk.
 */
#include "platform/imageasset/imageasset.h"

#include "platform/digest/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/format.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/imageasset/codec.h"

namespace platform::imageasset {

namespace internal {
Prepared MakePrepared(std::string bytes, std::string extension) {
  return Prepared(std::move(bytes), std::move(extension));
}
}  // namespace internal

namespace {

using internal::Format;
using internal::Image;

// Stays the same on every attempt in EncodeBounded, which saves bytes by shrinking the picture,
// not by lowering the quality.
constexpr int kJPEGQuality = 85;

// "invalid image: <rest>", testable as kErrInvalidImage.
base::Error Invalid(std::string_view rest) {
  return base::Wrapf(kErrInvalidImage, "{}: {}", kErrInvalidImage.text(), rest);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Allowing only a to z keeps slashes, dots and dashes out of the prefix, so it cannot change the
// path and the dash after it is a clear separator.
bool ValidPrefix(std::string_view prefix) {
  if (prefix.empty()) return false;
  for (char c : prefix) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Standard Base64 with padding; line breaks are skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4];
  int n = 0;
  // Once padding has closed the data, only line breaks may follow.
  bool done = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return std::nullopt;
    if (c == '=') {
      // Padding closes the last group: "xx==" or "xxx=".
      if (n < 2) return std::nullopt;
      size_t j = i + 1;
      if (n == 2) {
        while (j < in.size() && (in[j] == '\r' || in[j] == '\n')) ++j;
        if (j >= in.size() || in[j] != '=') return std::nullopt;
        i = j;
      }
      // Two digits carry one byte and three carry two: "TQ==" gives "M" and "TWE=" gives "Ma".
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      if (n == 3) out += static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
      n = 0;
      done = true;
      continue;
    }
    int v = value(c);
    if (v < 0) return std::nullopt;
    quad[n++] = v;
    if (n == 4) {
      // Four 6-bit values make three bytes. "TWFu" is 19, 22, 5, 46, which gives 77, 97, 110, or
      // "Man".
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 3) << 6) | quad[3]);
      n = 0;
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

struct Size {
  int width;
  int height;
  friend bool operator==(const Size&, const Size&) = default;
};

// Keeps the proportions and never enlarges. With a maximum of 1000, 4000 x 3000 becomes 1000 x
// 750, while 5000 x 1 becomes 1000 x 1, because a side that rounds to 0 is raised to 1.
Size BoundedDimensions(int64_t width, int64_t height, int maximum) {
  int64_t longest = std::max(width, height);
  if (longest <= maximum) return {static_cast<int>(width), static_cast<int>(height)};
  double scale = static_cast<double>(maximum) / static_cast<double>(longest);
  auto scaled = [&](int64_t v) { return std::max(1, static_cast<int>(std::round(static_cast<double>(v) * scale))); };
  return {scaled(width), scaled(height)};
}

// Normalise derives its target from the logical screen. A smaller frame resized straight to that
// target would be stretched, so it is first placed at its offset on a transparent canvas.
Image CompositeGIFFrame(Image frame, int screen_width, int screen_height) {
  if (frame.left == 0 && frame.top == 0 && frame.width == screen_width && frame.height == screen_height) return frame;
  Image canvas = Image::Transparent(screen_width, screen_height);
  internal::DrawOver(canvas, frame);
  return canvas;
}

enum class Encoder { kPNG, kJPEG };

base::Result<std::string> EncodeBounded(Image picture, Encoder encoder) {
  for (;;) {
    base::Result<std::string> encoded =
        encoder == Encoder::kJPEG ? internal::EncodeJPEG(picture, kJPEGQuality) : internal::EncodePNG(picture);
    if (!encoded.ok()) return Invalid("image could not be encoded");
    if (encoded->size() <= kMaxStoredBytes) return encoded;
    if (picture.width <= 1 && picture.height <= 1) return Invalid("image could not fit the stored image limit");
    // Encoded size is taken to grow with the pixel count, so each side shrinks by the square root,
    // with a tenth to spare. At four times the limit the factor is 0.45, and 1000 x 800 becomes
    // 450 x 360. The factor is always below 0.9 here, so a side above 1 gets smaller each round
    // and the loop ends.
    double factor = 0.9 * std::sqrt(static_cast<double>(kMaxStoredBytes) / static_cast<double>(encoded->size()));
    int width = std::max(1, static_cast<int>(picture.width * factor));
    int height = std::max(1, static_cast<int>(picture.height * factor));
    picture = internal::Resize(picture, width, height);
  }
}

base::Result<Prepared> Normalise(std::string_view bytes, std::optional<Format> declared) {
  // The header is checked before Decode, so a small file that declares a huge picture is refused
  // before its pixel buffer is allocated. An empty `declared` accepts whichever format is found.
  std::optional<internal::Header> header = internal::ReadHeader(bytes);
  if (!header || header->width <= 0 || header->height <= 0 || header->width * header->height > kMaxPixels ||
      (declared && *declared != header->format)) {
    return Invalid("image content or dimensions are unsupported");
  }
  Size target = BoundedDimensions(header->width, header->height, kMaxSide);
  // A JPEG far larger than its target is decoded with DCT scaling, never below the target.
  base::Result<internal::Decoded> decoded = internal::Decode(bytes, target.width, target.height);
  if (!decoded.ok() || decoded->format != header->format) return Invalid("image could not be decoded");
  Image picture = std::move(decoded->image);
  if (header->format == Format::kGIF) {
    picture = CompositeGIFFrame(std::move(picture), decoded->screen_width, decoded->screen_height);
  }
  // DCT scaling works in eighths and often stops above the target. For 5000 x 4000 and a target of
  // 1000 x 800 it yields 1250 x 1000, and this step does the rest.
  if (Size{picture.width, picture.height} != target || picture.left != 0 || picture.top != 0) {
    picture = internal::Resize(picture, target.width, target.height);
  }
  // JPEG stays JPEG; the other formats become PNG, which keeps their alpha. The result is newly
  // encoded from pixels, so the input bytes are not passed on.
  bool jpeg = header->format == Format::kJPEG;
  std::string encoded = TRY(EncodeBounded(std::move(picture), jpeg ? Encoder::kJPEG : Encoder::kPNG));
  return internal::MakePrepared(std::move(encoded), jpeg ? ".jpg" : ".png");
}

std::optional<Format> MediaType(std::string_view media) {
  if (media == "image/gif") return Format::kGIF;
  if (media == "image/jpeg") return Format::kJPEG;
  if (media == "image/png") return Format::kPNG;
  if (media == "image/webp") return Format::kWebP;
  return std::nullopt;
}

// Reads at most `limit` bytes from `fd`.
base::Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  // Callers pass their maximum plus one, so a result longer than the maximum reveals an oversized
  // file without reading all of it.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", errno);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

base::Error CloseFd(int fd) {
  // EINTR is not treated as a failure and close is not repeated: on Linux the descriptor is
  // already released by then, and its number may be in use again.
  if (::close(fd) != 0 && errno != EINTR) return base::Errno("close", errno);
  return {};
}

}  // namespace

base::Result<std::optional<Prepared>> Prepare(std::string_view reference) {
  // A reference that is not a data URL yields success with an empty optional, meaning there is no
  // picture to store.
  if (!reference.starts_with("data:")) {
    if (reference.size() <= kMaxReferenceBytes) return std::optional<Prepared>();
    return Invalid("image reference is too long");
  }
  size_t comma = reference.find(',');
  if (comma == std::string_view::npos || !reference.substr(0, comma).ends_with(";base64")) {
    return Invalid("image must use base64 encoding");
  }
  std::string_view header = reference.substr(0, comma);
  std::string_view payload = reference.substr(comma + 1);
  // Cuts off "data:" (5) and ";base64" (7). "data:image/png;base64" has 21 characters, which
  // leaves 9 for "image/png". Both parts were matched above and cannot overlap, so the subtraction
  // does not go below zero.
  std::string_view media = header.substr(5, header.size() - 5 - 7);
  std::optional<Format> format = MediaType(media);
  if (!format) return Invalid("use a PNG, JPEG, GIF, or WebP image");
  // Estimates the size from the text length, so that an oversized payload is refused before it is
  // decoded. The exact size is tested afterwards.
  if (payload.size() / 4 * 3 > kMaxInputBytes)
    return Invalid(fmt::format("image exceeds {} MiB", kMaxInputBytes >> 20));
  std::optional<std::string> bytes = DecodeBase64(payload);
  if (!bytes || bytes->empty() || bytes->size() > kMaxInputBytes) return Invalid("image data is malformed");
  Prepared prepared = TRY(Normalise(*bytes, format));
  return std::optional<Prepared>(std::move(prepared));
}

base::Result<Prepared> PrepareBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInputBytes) return Invalid("image data is malformed");
  return Normalise(bytes, std::nullopt);
}

base::Result<Prepared> PrepareFile(const std::string& path) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) {
    return Invalid("inspect image file: " + base::Errno("lstat", path, errno).Message());
  }
  // lstat does not follow symbolic links, so a link fails S_ISREG. A size of zero or less is ruled
  // out before the cast to size_t.
  if (!S_ISREG(before.st_mode) || before.st_size <= 0 || static_cast<size_t>(before.st_size) > kMaxInputBytes) {
    return Invalid("image file is unavailable");
  }
  // O_NONBLOCK: a named pipe swapped in after the lookup must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Invalid("open image file: " + base::Errno("open", path, errno).Message());
  // From here on each return goes through finish, which closes fd and reports a failed close even
  // when the picture was fine.
  auto finish = [&](base::Result<Prepared> result) -> base::Result<Prepared> {
    base::Error close = CloseFd(fd);
    if (!close) return result;
    return base::Join(result.error(), close);
  };
  struct stat now;
  // The path may point to another file by the time it is opened. Comparing device and inode ties
  // the descriptor to the file that was inspected.
  if (::fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino || !S_ISREG(now.st_mode) ||
      static_cast<size_t>(now.st_size) > kMaxInputBytes) {
    return finish(Invalid("image file changed while reading"));
  }
  base::Result<std::string> bytes = ReadAtMost(fd, kMaxInputBytes + 1);
  if (!bytes.ok() || bytes->empty() || bytes->size() > kMaxInputBytes) {
    return finish(base::Join(Invalid("read image file"), bytes.error()));
  }
  return finish(PrepareBytes(*bytes));
}

base::Result<std::string> Store(const std::string& folder, std::string_view prefix,
                                const std::optional<Prepared>& picture) {
  if (!picture || !ValidPrefix(prefix)) return base::Errorf("imageasset: invalid store request");
  // The name follows from the content, so storing the same picture twice gives the same name.
  std::string name = std::string(prefix) + "-" + platform::digest::Sha256Hex(picture->bytes()) + picture->extension();
  std::string path = JoinPath(folder, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) == picture->bytes().size()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      base::Result<std::string> existing = ReadAtMost(fd, kMaxStoredBytes + 1);
      (void)CloseFd(fd);
      // The bytes are compared instead of relying on the name, so a damaged file is written again.
      // If the file cannot be opened or read, the code also falls through to the write.
      if (existing.ok() && *existing == picture->bytes()) return name;
    }
  }
  if (base::Error err = atomicfile::Write(path, picture->bytes(), 0600)) {
    return base::Wrapf(err, "imageasset: store image: {}", err);
  }
  return name;
}

// Accepts a prefix, a dash, 64 lowercase hex digits (a SHA-256) and a .jpg or .png ending. Since
// every character has to fit this shape, a managed reference cannot lead out of the folder.
bool IsManagedReference(std::string_view reference, std::string_view prefix) {
  if (!ValidPrefix(prefix) || reference.empty() || reference.find('/') != std::string_view::npos) return false;
  size_t dot = reference.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = Lower(reference.substr(dot));
  if (ext != ".jpg" && ext != ".png") return false;
  std::string_view stem = reference.substr(0, dot);
  if (!stem.starts_with(prefix) || stem.size() <= prefix.size() || stem[prefix.size()] != '-') return false;
  std::string_view hex = stem.substr(prefix.size() + 1);
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error ValidateStored(std::string_view reference, std::string_view prefix, std::string_view bytes) {
  if (!IsManagedReference(reference, prefix) || bytes.empty() || bytes.size() > kMaxStoredBytes) {
    return Invalid("stored image is invalid");
  }
  std::string ext = Lower(reference.substr(reference.rfind('.')));
  // Hashing the bytes again shows whether they are still the ones the name was made for. The
  // header must also agree with the extension and keep to kMaxSide, as Normalise ensures for new
  // pictures.
  std::string expected = std::string(prefix) + "-" + platform::digest::Sha256Hex(bytes) + ext;
  std::optional<internal::Header> header = internal::ReadHeader(bytes);
  bool format_ok = header && ((ext == ".jpg" && header->format == Format::kJPEG) ||
                              (ext == ".png" && header->format == Format::kPNG));
  if (!header || reference != expected || header->width < 1 || header->width > kMaxSide || header->height < 1 ||
      header->height > kMaxSide || !format_ok) {
    return Invalid("stored image content does not match its reference");
  }
  return {};
}

base::Result<std::string> Read(const std::string& folder, std::string_view prefix, std::string_view reference) {
  if (!IsManagedReference(reference, prefix)) return Invalid("invalid stored image reference");
  std::string path = JoinPath(folder, reference);
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) {
    base::Error cause = base::Errno("lstat", path, errno);
    return base::Wrapf(cause, "imageasset: inspect image: {}", cause);
  }
  if (!S_ISREG(before.st_mode) || static_cast<size_t>(before.st_size) > kMaxStoredBytes) {
    return base::Errorf("imageasset: image is unavailable");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  auto finish = [&](base::Result<std::string> result) -> base::Result<std::string> {
    base::Error close = CloseFd(fd);
    if (!close) return result;
    return base::Join(result.error(), close);
  };
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino || !S_ISREG(now.st_mode) ||
      static_cast<size_t>(now.st_size) > kMaxStoredBytes) {
    return finish(base::Errorf("imageasset: image changed while reading"));
  }
  base::Result<std::string> bytes = ReadAtMost(fd, kMaxStoredBytes + 1);
  if (!bytes.ok() || bytes->size() > kMaxStoredBytes) {
    return finish(base::Join(base::Errorf("imageasset: read image"), bytes.error()));
  }
  // An empty file passes the size checks above and is refused here.
  if (base::Error err = ValidateStored(reference, prefix, *bytes)) return finish(err);
  return finish(std::move(bytes).release_value());
}

base::Error Remove(const std::string& folder, std::string_view prefix, std::string_view reference) {
  // A reference of another shape counts as success and touches nothing, so callers need not sort
  // out which references are managed.
  if (!IsManagedReference(reference, prefix)) return {};
  std::string path = JoinPath(folder, reference);
  // A file that is already gone is no error, so removal can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno("remove", path, errno);
  return {};
}

}  // namespace platform::imageasset
