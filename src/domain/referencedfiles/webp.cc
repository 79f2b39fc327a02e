// The WebP container checks: every chunk and frame is measured before anything is decoded,
// and an animation's first frame is decoded alone from a synthetic still file.

#include <cstring>

#include "domain/referencedfiles/internal.h"

namespace domain::referencedfiles::internal {
namespace {

// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into a
// signed int's sign bit. Bytes 0A 00 00 00 give 10 on any host byte order.
uint32_t LE32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t LittleEndian24(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutWebPLittleEndian24(std::string& out, uint32_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Offsets are absolute positions in the file. payload_size is the size as stored, while next also
// steps over the pad byte of an odd payload.
struct Chunk {
  std::string code;
  uint64_t payload_offset = 0;
  uint64_t payload_size = 0;
  uint64_t next = 0;
};

// Reads one chunk header at offset and proves that the padded payload ends by `end`, the limit of
// the enclosing file or frame. Callers can then loop on next without leaving that range.
base::Result<Chunk> ReadWebPChunk(const ImageReader& r, uint64_t offset, uint64_t end) {
  // Testing offset > end first keeps the unsigned subtraction from wrapping.
  if (offset > end || end - offset < 8) return base::Error(kErrUnavailable);
  unsigned char h[8];
  TRY(r.ReadAt(offset, h, 8));
  Chunk c;
  c.code.assign(reinterpret_cast<const char*>(h), 4);
  c.payload_offset = offset + 8;
  c.payload_size = LE32(h + 4);
  // Payloads are padded to an even length: 5 bytes at offset 20 take 6, so next is 26. The 64-bit
  // sum cannot overflow even for a stored size of 0xffffffff.
  uint64_t padded = c.payload_size + (c.payload_size & 1);
  if (padded > end - c.payload_offset) return base::Error(kErrUnavailable);
  c.next = c.payload_offset + padded;
  return c;
}

// Metadata chunks that the walks step over without reading their payload. The trailing space in
// "XMP " is part of the four-character code.
bool Skippable(const std::string& code) { return code == "EXIF" || code == "ICCP" || code == "XMP "; }

}  // namespace

// Width and height of a "VP8 " or "VP8L" chunk, read within its payload.
base::Result<std::pair<uint32_t, uint32_t>> ProbeWebPImageChunk(const ImageReader& r, const std::string& code,
                                                                uint64_t offset, uint64_t size) {
  unsigned char b[10];
  if (code == "VP8 ") {
    if (size < 10) return base::Error(kErrUnavailable);
    TRY(r.ReadAt(offset, b, 10));
    bool key_frame = (b[0] & 1) == 0;
    if (!key_frame || b[3] != 0x9d || b[4] != 0x01 || b[5] != 0x2a) return base::Error(kErrUnavailable);
    // Only the low 14 bits are the size: bytes 40 01 give 320. Zero is possible here, hence the
    // check below.
    uint32_t w = (uint32_t{b[6]} | (uint32_t{b[7]} << 8)) & 0x3fff;
    uint32_t h = (uint32_t{b[8]} | (uint32_t{b[9]} << 8)) & 0x3fff;
    if (w < 1 || h < 1) return base::Error(kErrUnavailable);
    return std::pair{w, h};
  }
  if (code == "VP8L") {
    if (size < 5) return base::Error(kErrUnavailable);
    TRY(r.ReadAt(offset, b, 5));
    if (b[0] != 0x2f) return base::Error(kErrUnavailable);
    uint32_t bits = LE32(b + 1);
    if ((bits >> 29) != 0) return base::Error(kErrUnavailable);  // version
    // Both sizes are stored minus one in 14 bits, so they run from 1 to 16384 and need no zero
    // check. A stored 99 means 100.
    return std::pair{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return base::Error(kErrUnavailable);
}

// Returns the canvas size for an extended file, otherwise the size of its single image. It starts
// at offset 12, past the RIFF header, which it does not check itself.
base::Result<std::pair<int64_t, int64_t>> WebPConfig(const ImageReader& r, uint64_t size) {
  Chunk first = TRY(ReadWebPChunk(r, 12, size));
  if (first.code == "VP8X") {
    if (first.payload_size != 10) return base::Error(kErrUnavailable);
    unsigned char p[10];
    TRY(r.ReadAt(first.payload_offset, p, 10));
    return std::pair{int64_t{LittleEndian24(p + 4)} + 1, int64_t{LittleEndian24(p + 7)} + 1};
  }
  auto [w, h] = TRY(ProbeWebPImageChunk(r, first.code, first.payload_offset, first.payload_size));
  return std::pair{int64_t{w}, int64_t{h}};
}

// Walks the chunks after VP8X in a still file and returns the image's pixel count. Exactly one
// image is required, and its size must equal the canvas.
base::Result<uint64_t> InspectExtendedStaticWebP(const ImageReader& r, uint64_t offset, uint64_t end, uint32_t cw,
                                                 uint32_t ch, bool alpha) {
  std::optional<Chunk> image;
  bool has_alpha = false;
  while (offset < end) {
    Chunk c = TRY(ReadWebPChunk(r, offset, end));
    offset = c.next;
    if (c.code == "VP8 " || c.code == "VP8L") {
      if (image || (c.code == "VP8L" && has_alpha)) return base::Error(kErrUnavailable);
      image = c;
    } else if (c.code == "ALPH") {
      // An ALPH chunk needs the header's alpha flag, must hold data and must come once, before the
      // image.
      if (!alpha || has_alpha || image || c.payload_size < 1) return base::Error(kErrUnavailable);
      has_alpha = true;
    } else if (!Skippable(c.code)) {
      return base::Error(kErrUnavailable);
    }
  }
  if (!image) return base::Error(kErrUnavailable);
  // A "VP8 " image needs an ALPH chunk exactly when the flag is set. VP8L is exempt because it
  // carries its own alpha.
  if (image->code == "VP8 " && has_alpha != alpha) return base::Error(kErrUnavailable);
  auto [w, h] = TRY(ProbeWebPImageChunk(r, image->code, image->payload_offset, image->payload_size));
  if (w != cw || h != ch) return base::Error(kErrUnavailable);
  return uint64_t{w} * h;
}

// Checks one ANMF payload: a 16-byte frame header, then nested chunks holding one image whose real
// size must match the header. Returns the frame's geometry and its pixel count.
base::Result<std::pair<WebPAnimation, uint64_t>> InspectWebPFrame(const ImageReader& r, uint64_t offset, uint64_t size,
                                                                  uint32_t cw, uint32_t ch) {
  if (size < 16) return base::Error(kErrUnavailable);
  unsigned char h[16];
  TRY(r.ReadAt(offset, h, 16));
  WebPAnimation a;
  a.canvas_width = cw;
  a.canvas_height = ch;
  // Positions are stored halved and sizes minus one: a stored x of 5 means 10, a stored width of
  // 99 means 100.
  a.frame_x = 2 * LittleEndian24(h);
  a.frame_y = 2 * LittleEndian24(h + 3);
  a.frame_width = LittleEndian24(h + 6) + 1;
  a.frame_height = LittleEndian24(h + 9) + 1;
  if ((h[15] & ~0x03) != 0) return base::Error(kErrUnavailable);
  if (uint64_t{a.frame_x} + a.frame_width > cw || uint64_t{a.frame_y} + a.frame_height > ch) {
    return base::Error(kErrUnavailable);
  }
  uint64_t end = offset + size;
  uint64_t at = offset + 16;
  std::optional<Chunk> image;
  bool has_alpha = false;
  while (at < end) {
    Chunk c = TRY(ReadWebPChunk(r, at, end));
    at = c.next;
    if (c.code == "ALPH") {
      if (has_alpha || image || c.payload_size < 1) return base::Error(kErrUnavailable);
      has_alpha = true;
    } else if (c.code == "VP8 " || (c.code == "VP8L" && !has_alpha)) {
      if (image) return base::Error(kErrUnavailable);
      image = c;
    } else {
      // Stricter than the file level: metadata is refused inside a frame, and so is VP8L after
      // ALPH, which falls through to here.
      return base::Error(kErrUnavailable);
    }
  }
  if (at != end || !image) return base::Error(kErrUnavailable);
  auto [w, hh] = TRY(ProbeWebPImageChunk(r, image->code, image->payload_offset, image->payload_size));
  if (w != a.frame_width || hh != a.frame_height) return base::Error(kErrUnavailable);
  // The range skips the frame header but keeps any ALPH chunk, so FirstFrameFile can copy it
  // whole. Its chunks are padded, so its length is even.
  a.frame_offset = offset + 16;
  a.frame_length = size - 16;
  a.frame_alpha = has_alpha;
  return std::pair{a, uint64_t{a.frame_width} * a.frame_height};
}

base::Result<WebPInspection> InspectWebP(const ImageReader& r, uint64_t size) {
  if (size < 12) return base::Error(kErrUnavailable);
  unsigned char head[12];
  TRY(r.ReadAt(0, head, 12));
  // The RIFF size leaves out the first 8 bytes, so a 112-byte file must store 104. Truncated files
  // and trailing bytes both fail this.
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0 ||
      uint64_t{LE32(head + 4)} + 8 != size) {
    return base::Error(kErrUnavailable);
  }
  Chunk first = TRY(ReadWebPChunk(r, 12, size));
  WebPInspection out;
  // Without VP8X there are no nested frames to measure, so the defaults are returned; WebPConfig
  // probes the image chunk.
  if (first.code != "VP8X") return out;
  if (first.payload_size != 10) return base::Error(kErrUnavailable);
  unsigned char p[10];
  TRY(r.ReadAt(first.payload_offset, p, 10));
  unsigned char flags = p[0];
  if ((flags & (0x80 | 0x40 | 0x01)) != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) return base::Error(kErrUnavailable);
  uint32_t cw = LittleEndian24(p + 4) + 1, ch = LittleEndian24(p + 7) + 1;
  bool alpha = (flags & 0x10) != 0, animated = (flags & 0x02) != 0;
  if (!animated) {
    out.max_inner_pixels = TRY(InspectExtendedStaticWebP(r, first.next, size, cw, ch, alpha));
    return out;
  }
  bool anim = false;
  uint64_t at = first.next;
  while (at < size) {
    Chunk c = TRY(ReadWebPChunk(r, at, size));
    at = c.next;
    if (c.code == "ANIM") {
      // ANIM must appear once, ahead of the first frame.
      if (anim || out.animation || c.payload_size != 6) return base::Error(kErrUnavailable);
      anim = true;
    } else if (c.code == "ANMF") {
      if (!anim) return base::Error(kErrUnavailable);
      auto [frame, pixels] = TRY(InspectWebPFrame(r, c.payload_offset, c.payload_size, cw, ch));
      out.max_inner_pixels = std::max(out.max_inner_pixels, pixels);
      // Only the first frame is kept for decoding, but later ones are still inspected: one bad
      // frame refuses the file, and the largest sets max_inner_pixels.
      if (!out.animation) out.animation = frame;
    } else if (!Skippable(c.code)) {
      return base::Error(kErrUnavailable);
    }
  }
  if (!anim || !out.animation) return base::Error(kErrUnavailable);
  return out;
}

// Wraps the first frame's chunks in a new RIFF header. An empty string is a successful result
// meaning the frame is too large to wrap, so callers must tell it apart from an error.
base::Result<std::string> FirstFrameFile(const ImageReader& source, const WebPAnimation& a) {
  // Counts "WEBP" (4) and, with alpha, a VP8X chunk of 8 + 10 bytes. A 100-byte frame gives 104,
  // or 122 with alpha.
  uint64_t riff = a.frame_length + 4 + (a.frame_alpha ? 18 : 0);
  if (riff > 0xffffffffu || a.frame_length > static_cast<uint64_t>(kMaxImageBytes)) return std::string();
  std::string out = "RIFF";
  PutLE32(out, static_cast<uint32_t>(riff));
  out += "WEBP";
  // ALPH is only accepted in an extended file, so that case needs a VP8X header with the alpha bit
  // 0x10. The canvas is the frame's own size, which drops its position in the animation.
  if (a.frame_alpha) {
    out += "VP8X";
    PutLE32(out, 10);
    out.push_back(0x10);
    out.append(3, '\0');
    PutWebPLittleEndian24(out, a.frame_width - 1);
    PutWebPLittleEndian24(out, a.frame_height - 1);
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(a.frame_length));
  TRY(source.ReadAt(a.frame_offset, out.data() + at, static_cast<size_t>(a.frame_length)));
  return out;
}

}  // namespace domain::referencedfiles::internal
