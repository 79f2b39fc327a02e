// Image probing, content versions, renditions and the image engine.

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "domain/referencedfiles/internal.h"
#include "platform/digest/digest.h"
#include "platform/imageasset/codec.h"

namespace domain::referencedfiles::internal {

namespace codec = platform::imageasset::internal;

// Reads image headers, identifies files by a version, and produces size-bounded renditions that
// the engine shares between requests. Probing works through ImageReader, so the same parser serves
// an open descriptor and bytes in memory. PreviewVersion ties it together: it opens and probes the
// file, then under mu_ takes a cached rendition, joins a running flight or leads a new one. A
// leader needs a decode slot, checks that the file kept its version, and publishes through Finish,
// which fills the cache and wakes the requests blocked in Wait.
base::Error FdReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
  size_t got = 0;
  auto* out = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return kErrUnavailable;
    }
    // End of file before n bytes is a failure, so a caller never sees a partly filled buffer as
    // success.
    if (r == 0) return kErrUnavailable;
    got += static_cast<size_t>(r);
  }
  return {};
}

base::Error BytesReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
  // Testing offset first keeps the subtraction from wrapping. With 10 bytes, offset 8 and n 3
  // fails because only 2 remain.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return kErrUnavailable;
  std::memcpy(buf, bytes_.data() + offset, n);
  return {};
}

namespace {

// Format name and size from the JPEG markers up to the first start-of-frame.
base::Result<std::pair<int64_t, int64_t>> JPEGSize(const ImageReader& r, uint64_t size) {
  // Starts after the two-byte start-of-image marker that FormatFromMagic has already matched.
  uint64_t i = 2;
  unsigned char b[8];
  while (i + 4 <= size) {
    TRY(r.ReadAt(i, b, 2));
    if (b[0] != 0xff) return base::Error(kErrUnavailable);
    unsigned char marker = b[1];
    if (marker == 0xff) {
      // 0xff may be repeated as fill before a marker. Moving one byte lets the last 0xff pair with
      // the marker code.
      ++i;
      continue;
    }
    i += 2;
    // These markers stand alone, without a length field, so the next marker follows at once.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    // End of image or start of scan before any frame header means no size can be found.
    if (marker == 0xd9 || marker == 0xda) return base::Error(kErrUnavailable);
    TRY(r.ReadAt(i, b, 2));
    uint64_t len = (uint64_t{b[0]} << 8) | b[1];
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) return base::Error(kErrUnavailable);
    // 0xc4, 0xc8 and 0xcc lie inside the start-of-frame range but are not frame headers.
    bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (len < 8) return base::Error(kErrUnavailable);
      TRY(r.ReadAt(i, b, 7));
      // After length and sample precision comes height, then width. Bytes 0x02 0x58 give 600.
      int64_t h = (int64_t{b[3]} << 8) | b[4];
      int64_t w = (int64_t{b[5]} << 8) | b[6];
      return std::pair{w, h};
    }
    // i points at the length field, which counts itself, so this lands on the next marker.
    i += len;
  }
  return base::Error(kErrUnavailable);
}

// Goes by leading bytes only and returns nullptr for an unknown format. The name in a path is
// compared separately by MatchesExtension.
const char* FormatFromMagic(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.starts_with("\xff\xd8")) return "jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "webp";
  return nullptr;
}

base::Result<std::string> ReadAll(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(kMaxImageBytes)) return base::Error(kErrUnavailable);
  std::string data(static_cast<size_t>(size), '\0');
  // Fails if the file has become shorter than size, so a truncated picture never reaches the
  // decoder.
  TRY(FdReader(fd).ReadAt(0, data.data(), data.size()));
  return data;
}

}  // namespace

// The WebP configuration: the canvas of an extended file, else the image chunk's size.
base::Result<std::pair<int64_t, int64_t>> WebPConfig(const ImageReader& r, uint64_t size);

// Reads just the headers, not the pixels. An unknown or malformed file is an error, while a valid
// picture over the limits returns its format and size with previewable false.
base::Result<Probe> ProbeImage(const ImageReader& reader, uint64_t size) {
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 16)), '\0');
  if (head.empty() || reader.ReadAt(0, head.data(), head.size())) return base::Error(kErrUnavailable);
  const char* format = FormatFromMagic(head);
  if (format == nullptr) return base::Error(kErrUnavailable);
  Probe out;
  out.format = format;
  std::string_view f = format;
  if (f == "png" || f == "gif") {
    // The PNG header chunk, or the GIF screen with its global colour table.
    std::string prefix(static_cast<size_t>(std::min<uint64_t>(size, 13 + 3 * 256)), '\0');
    TRY(reader.ReadAt(0, prefix.data(), prefix.size()));
    auto header = codec::ReadHeader(prefix);
    if (!header) return base::Error(kErrUnavailable);
    out.width = header->width;
    out.height = header->height;
  } else if (f == "jpeg") {
    auto [w, h] = TRY(JPEGSize(reader, size));
    out.width = w;
    out.height = h;
  } else {
    auto [w, h] = TRY(WebPConfig(reader, size));
    out.width = w;
    out.height = h;
  }
  if (out.width < 1 || out.height < 1) return base::Error(kErrUnavailable);
  // Both sides are at least 1 here, so the unsigned casts keep their values.
  uint64_t pixels = static_cast<uint64_t>(out.width) * static_cast<uint64_t>(out.height);
  if (f == "webp") {
    WebPInspection inspection = TRY(InspectWebP(reader, size));
    // The two parsers must agree on the canvas, because the frame is later drawn on the
    // animation's canvas while the target size comes from the probe.
    if (inspection.animation &&
        (inspection.animation->canvas_width != out.width || inspection.animation->canvas_height != out.height)) {
      return base::Error(kErrUnavailable);
    }
    out.animation = inspection.animation;
    // An inner image can hold more pixels than the canvas, so the larger count is held against the
    // limit.
    pixels = std::max(pixels, inspection.max_inner_pixels);
  }
  out.previewable = size <= static_cast<uint64_t>(kMaxImageBytes) && pixels <= kMaxImagePixels;
  return out;
}

bool MatchesExtension(std::string_view path, std::string_view format) {
  std::string ext = Extension(path);
  if (format == "jpeg") return ext == ".jpg" || ext == ".jpeg";
  if (format == "png") return ext == ".png";
  if (format == "gif") return ext == ".gif";
  if (format == "webp") return ext == ".webp";
  return false;
}

base::Result<Probe> ProbeOpenImage(int fd, const std::string& path, uint64_t size) {
  Probe probe = TRY(ProbeImage(FdReader(fd), size));
  if (!MatchesExtension(path, probe.format)) return base::Error(kErrUnavailable);
  return probe;
}

// Hashes file metadata, not content, so it is cheap to recompute. Replacing the file changes the
// inode, and writing changes the times; chmod moves ctime, so it changes the version too. Times
// are joined into nanoseconds: 5 s and 7 ns give 5000000007.
std::string ImageVersion(const struct stat& info) {
  auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return platform::digest::Sha256Hex(fmt::format("1:{}:{}:{}:{}:{}", static_cast<uint64_t>(info.st_dev),
                                                 static_cast<uint64_t>(info.st_ino), int64_t{info.st_size},
                                                 ns(info.st_mtim), ns(info.st_ctim)));
}

// Never enlarges and keeps the proportions. 4000 by 10 with edge 100 scales by 0.025, giving 100
// by 1, because the short side is held at 1 after rounding to 0.
std::pair<int, int> BoundedDimensions(int w, int h, int edge) {
  int longest = std::max(w, h);
  if (edge >= longest) return {w, h};
  double s = static_cast<double>(edge) / longest;
  return {std::max(1, static_cast<int>(std::round(w * s))), std::max(1, static_cast<int>(std::round(h * s)))};
}

namespace {

// Full-width strips spread over the picture, one eighth of its rows in all: what a PNG or
// JPEG encoder spends on them predicts the whole picture's size well enough to pick the first
// size to encode.
codec::Image SampleBands(const codec::Image& image) {
  constexpr int kBands = 8;
  // For height 2048 this is 2048 / 64 = 32 rows per band, 256 in all. Height 1000 gives 15, raised
  // to 16.
  const int rows = std::max(16, image.height / (kBands * 8)) / 16 * 16;  // whole JPEG blocks
  codec::Image sample;
  sample.width = image.width;
  sample.height = rows * kBands;
  sample.pix.resize(static_cast<size_t>(sample.width) * sample.height * 4);
  const size_t row_bytes = static_cast<size_t>(image.width) * 4;
  for (int b = 0; b < kBands; ++b) {
    // Spreads the bands evenly from the first row to the last: with height 2048 and 32 rows the
    // tops are 0, 288 and so on to 2016, so the final band ends at the bottom edge.
    int top = static_cast<int>(static_cast<int64_t>(image.height - rows) * b / (kBands - 1));
    std::memcpy(sample.pix.data() + row_bytes * rows * b, image.pix.data() + row_bytes * top, row_bytes * rows);
  }
  return sample;
}

// Encodes until the result fits kMaxRenditionBytes, giving up resolution, not JPEG quality.
// Formats other than JPEG come out as PNG, which keeps their transparency.
base::Result<Rendition> EncodeBounded(codec::Image image, std::string_view format) {
  const bool jpeg = format == "jpeg";
  auto encode = [jpeg](const codec::Image& im) { return jpeg ? codec::EncodeJPEG(im, 85) : codec::EncodePNG(im); };
  auto shrink_by = [](codec::Image& im, double f) {
    auto shrink = [f](int v) {
      int n = std::max(1, static_cast<int>(v * f));
      // A side above 1 must lose at least one pixel in each round, and a side of 1 stays. This is
      // what brings the loop below to an end.
      if (n == v && n > 1) --n;
      return n;
    };
    im = codec::Resize(im, shrink(im.width), shrink(im.height));
  };
  // A large picture whose encoding may not fit is first sized from a sample, so that it is
  // encoded whole once in the usual case instead of once per shrink step.
  const uint64_t raw = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * (jpeg ? 3 : 4);
  // Below 512 rows a sample saves little, so smaller pictures go straight to the loop.
  if (raw > kMaxRenditionBytes && image.height >= 16 * 8 * 4) {
    codec::Image sample = SampleBands(image);
    auto sampled = encode(sample);
    if (!sampled.ok()) return base::Error(kErrUnavailable);
    // Scales by rows, since the sample has full width: 256 sampled rows of 2048 multiply the size
    // by 8.
    double estimate = static_cast<double>(sampled->size()) * image.height / sample.height;
    if (estimate > 0.95 * static_cast<double>(kMaxRenditionBytes)) {
      // Encoded size grows roughly with area, hence the square root for each side. An estimate of
      // four times the limit gives sqrt(0.85 / 4), about 0.46; the 0.85 leaves room for estimation
      // error.
      shrink_by(image, std::sqrt(0.85 * static_cast<double>(kMaxRenditionBytes) / estimate));
    }
  }
  while (true) {
    auto encoded = encode(image);
    if (!encoded.ok()) return base::Error(kErrUnavailable);
    if (encoded->size() <= kMaxRenditionBytes) return Rendition{jpeg ? "image/jpeg" : "image/png", std::move(*encoded)};
    // Nothing is left to shrink, so the failure is reported instead of looping forever.
    if (image.width <= 1 && image.height <= 1) return base::Error(kErrUnavailable);
    // At twice the limit this is 0.9 * 0.707, about 0.64 for each side. The 0.9 aims below the
    // limit so that one more round is usually enough.
    double f = 0.9 * std::sqrt(static_cast<double>(kMaxRenditionBytes) / static_cast<double>(encoded->size()));
    if (f >= 1) f = 0.9;
    shrink_by(image, f);
  }
}

}  // namespace

// Turns the first frame into a file of its own for the ordinary decoder, then draws it at its
// offset on a transparent canvas. Parts of the canvas outside the frame stay transparent.
base::Result<codec::Image> DecodeFirstWebPFrame(const ImageReader& source, const WebPAnimation& animation) {
  std::string file = TRY(FirstFrameFile(source, animation));
  auto decoded = codec::Decode(file, static_cast<int>(animation.frame_width), static_cast<int>(animation.frame_height));
  if (!decoded.ok() || decoded->image.width != static_cast<int>(animation.frame_width) ||
      decoded->image.height != static_cast<int>(animation.frame_height)) {
    return base::Error(kErrUnavailable);
  }
  codec::Image canvas =
      codec::Image::Transparent(static_cast<int>(animation.canvas_width), static_cast<int>(animation.canvas_height));
  decoded->image.left = static_cast<int>(animation.frame_x);
  decoded->image.top = static_cast<int>(animation.frame_y);
  codec::DrawOver(canvas, decoded->image);
  return canvas;
}

base::Result<Rendition> GenerateImageRendition(int fd, uint64_t size, const Probe& probe, int max_long_edge) {
  std::string data = TRY(ReadAll(fd, size));
  codec::Image image;
  int width = static_cast<int>(probe.width), height = static_cast<int>(probe.height);
  auto [tw, th] = BoundedDimensions(width, height, max_long_edge);
  if (probe.format == "webp" && probe.animation) {
    image = TRY(DecodeFirstWebPFrame(BytesReader(data), *probe.animation));
  } else {
    auto decoded = codec::Decode(data, tw, th);
    if (!decoded.ok()) return base::Error(kErrUnavailable);
    // The decoder names the format from its own reading; a difference from the probe means the
    // probed sizes cannot be relied on.
    if (codec::FormatName(decoded->format) != probe.format) return base::Error(kErrUnavailable);
    image = std::move(decoded->image);
    if (probe.format == "gif") {
      // A GIF's first frame may cover only part of the screen, so it is painted on a canvas of the
      // probed size before scaling.
      if (image.left != 0 || image.top != 0 || image.width != width || image.height != height) {
        codec::Image canvas = codec::Image::Transparent(width, height);
        codec::DrawOver(canvas, image);
        image = std::move(canvas);
      }
    } else if (probe.format != "jpeg" && (image.width != width || image.height != height)) {
      return base::Error(kErrUnavailable);
    }
  }
  // A JPEG may come back reduced by its DCT scaling, never below the target size.
  if (tw != image.width || th != image.height || image.left != 0 || image.top != 0) {
    image = codec::Resize(image, tw, th);
  }
  return EncodeBounded(std::move(image), probe.format);
}

// ---- the engine ----

size_t ImageEngine::IdentityHash::operator()(const Identity& id) const {
  // The factor 31 keeps equal path and version hashes from cancelling each other in the XOR.
  return std::hash<std::string>()(id.path) ^ (std::hash<std::string>()(id.version) * 31) ^
         std::hash<int>()(id.max_long_edge);
}

ImageEngine::ImageEngine(int decode_slots) : free_slots_(decode_slots) {}

base::Error ImageEngine::AcquireDecode(const base::Context& ctx) {
  // Registered before the lock: a context that already ended runs the callback at once.
  base::DoneCallback wake = ctx.done().OnDone([this] {
    { base::MutexLock lock(slots_mu_); }
    // Taking the mutex first closes the gap between a waiter's test and its sleep; without it this
    // signal could fall in that gap and be lost.
    slots_cv_.SignalAll();
  });
  // Declared after wake, so it is released before the callback registration is destroyed, and a
  // callback that needs the mutex can still finish.
  base::MutexLock lock(slots_mu_);
  slot_waiters_.fetch_add(1);
  while (free_slots_ == 0 && !ctx.done().IsDone()) slots_cv_.Wait(slots_mu_);
  slot_waiters_.fetch_sub(1);
  // An ended context gets no slot even if one is free. Only a successful return takes a slot, and
  // each one needs a matching ReleaseDecode.
  if (ctx.done().IsDone()) return kErrUnavailable;
  --free_slots_;
  return {};
}

void ImageEngine::ReleaseDecode() {
  {
    base::MutexLock lock(slots_mu_);
    ++free_slots_;
  }
  slots_cv_.SignalAll();
}

// Publishes a flight's outcome and must run once for each flight on every path, or joined requests
// would stay blocked. Errors are not cached, so a later request tries again.
void ImageEngine::Finish(const Identity& id, const std::shared_ptr<Flight>& flight, base::Error err,
                         Rendition rendition) {
  {
    base::MutexLock lock(mu_);
    if (!err) {
      cache_order_.push_front(CacheEntry{id, rendition});
      cache_[id] = cache_order_.begin();
      cache_bytes_ += rendition.bytes.size();
      // Drops entries from the least recently used end. A rendition larger than the whole cache
      // evicts itself too, but the flight still delivers it.
      while (cache_bytes_ > kMaxCacheBytes && !cache_order_.empty()) {
        cache_bytes_ -= cache_order_.back().rendition.bytes.size();
        // The map entry goes first, because its key is read from the list entry that the next line
        // destroys.
        cache_.erase(cache_order_.back().identity);
        cache_order_.pop_back();
      }
    }
    // Under the same lock as the cache insert, so another request finds either the flight or the
    // cached result and does not start a second decode in between.
    flights_.erase(id);
  }
  {
    base::MutexLock lock(flight->mu);
    flight->err = err;
    if (!err) flight->rendition = std::move(rendition);
    flight->done = true;
  }
  flight->cv.SignalAll();
}

base::Result<Rendition> ImageEngine::Wait(const base::Context& ctx, Flight& flight) {
  base::DoneCallback wake = ctx.done().OnDone([&flight] {
    { base::MutexLock lock(flight.mu); }
    // The flight's mutex was taken and dropped just before, so a waiter about to sleep cannot miss
    // this signal.
    flight.cv.SignalAll();
  });
  base::MutexLock lock(flight.mu);
  flight_waiters_.fetch_add(1);
  while (!flight.done && !ctx.done().IsDone()) flight.cv.Wait(flight.mu);
  flight_waiters_.fetch_sub(1);
  // A finished flight wins over an ended context: if the result is there, it is returned.
  if (!flight.done) return base::Error(kErrUnavailable);
  if (flight.err) return flight.err;
  // Copied under the lock, since other waiters read the same flight.
  return flight.rendition;
}

base::Result<Rendition> ImageEngine::PreviewVersion(const base::Context& ctx, const std::string& path,
                                                    int max_long_edge, std::string_view expected) {
  OpenedFile opened = TRY(OpenRegularFile(path));
  std::string version = ImageVersion(opened.info);
  // An empty expected version accepts whatever the file is now.
  if (!expected.empty() && expected != version) return VersionChangedError();
  Probe probe = TRY(ProbeOpenImage(opened.file.fd(), path, static_cast<uint64_t>(opened.info.st_size)));
  if (!probe.previewable) return base::Error(kErrUnavailable);
  // The version is part of the key, so a changed file misses the cache without any explicit
  // invalidation.
  Identity id{max_long_edge, path, version};
  std::shared_ptr<Flight> flight;
  std::optional<Rendition> cached;
  bool lead = false;
  {
    base::MutexLock lock(mu_);
    if (auto hit = cache_.find(id); hit != cache_.end()) {
      // splice moves the entry to the front without invalidating the iterator stored in cache_.
      cache_order_.splice(cache_order_.begin(), cache_order_, hit->second);
      // Copied while mu_ is held, because another request may evict the entry once the lock is
      // gone.
      cached = hit->second->rendition;
    } else if (auto running = flights_.find(id); running != flights_.end()) {
      flight = running->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[id] = flight;
      lead = true;
    }
  }
  if (cached) return *cached;
  if (lead) {
    // This request leads the flight; the file stays open until it is done.
    if (AcquireDecode(ctx)) {
      // The flight is already visible to others, so even this failure must be published to wake
      // them and remove it.
      Finish(id, flight, kErrUnavailable, {});
      return base::Error(kErrUnavailable);
    }
    if (on_decode_for_testing) on_decode_for_testing();
    generated_.fetch_add(1);
    auto made =
        GenerateImageRendition(opened.file.fd(), static_cast<uint64_t>(opened.info.st_size), probe, max_long_edge);
    base::Error err = made.ok() ? base::Error() : made.error();
    if (!err) {
      struct stat now {};
      // If the file changed during the decode, the pixels may not belong to version. The rendition
      // is then discarded instead of being cached under the wrong key.
      if (::fstat(opened.file.fd(), &now) != 0 || ImageVersion(now) != version) err = VersionChangedError();
    }
    Rendition rendition = err ? Rendition{} : std::move(*made);
    // Passed by copy because this request still returns its own rendition below.
    Finish(id, flight, err, rendition);
    ReleaseDecode();
    (void)opened.file.Close();
    if (err) return err;
    return rendition;
  }
  (void)opened.file.Close();
  // A joined request needs no open file. Its shared pointer keeps the flight alive after Finish
  // has removed it from flights_.
  return Wait(ctx, *flight);
}

}  // namespace domain::referencedfiles::internal
