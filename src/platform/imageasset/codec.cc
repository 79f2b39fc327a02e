/*
 * Turns PNG, JPEG, GIF and WebP bytes into RGBA pixels, and pixels back into PNG or JPEG.
 * ReadHeader and Decode both choose the format from the leading bytes; the first then reads just
 * the declared size, while the second runs the matching library and returns a Decoded. Each
 * library reports failure in its own way, and the decoders turn that into an error with the
 * format's name in front. The libjpeg work sits in C-style functions that a longjmp can leave,
 * with C++ wrappers that own the memory. No state is kept between calls.
 */
#include "platform/imageasset/codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "base/format.h"

namespace platform::imageasset::internal {
namespace {

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::optional<Format> Sniff(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (d.starts_with("\xff\xd8")) return Format::kJPEG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return Format::kGIF;
  // Bytes 4 to 7 hold the file size and are skipped. Fifteen bytes cover RIFF, that size and
  // WEBPVP8, the shared start of lossy, lossless and extended files.
  if (d.size() >= 15 && d.starts_with("RIFF") && d.substr(8, 7) == "WEBPVP8") return Format::kWebP;
  return std::nullopt;
}

// The 24 bytes are 8 of signature and 4 each for chunk length, type, width and height. A zero side
// passes through and is left for the caller to refuse.
std::optional<Header> PNGHeader(std::string_view d) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (d.size() < 24 || BigEndian32(Bytes(d) + 8) != 13 || d.substr(12, 4) != "IHDR") return std::nullopt;
  uint32_t w = BigEndian32(Bytes(d) + 16), h = BigEndian32(Bytes(d) + 20);
  // PNG limits a side to 2^31 - 1. With both sides in that range, a caller can multiply them as
  // int64_t without overflow.
  if (w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
  return Header{Format::kPNG, w, h};
}

// Relies on Sniff having matched the two-byte start marker, so the walk begins at offset 2. The
// size is found only in the frame header, which can follow many other segments, so each of those
// is stepped over by its length.
std::optional<Header> JPEGHeader(std::string_view d) {
  // Walk the markers up to the first start-of-frame.
  size_t i = 2;
  const unsigned char* p = Bytes(d);
  while (i + 4 <= d.size()) {
    if (p[i] != 0xff) return std::nullopt;
    unsigned char marker = p[i + 1];
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // no frame before the scan
    if (i + 2 > d.size()) return std::nullopt;
    // The length counts its own two bytes but not the marker. For a segment at offset 2 with
    // length 16, i is 4 here, and adding 16 puts it on the next marker at 20.
    size_t len = (size_t{p[i]} << 8) | p[i + 1];
    if (len < 2) return std::nullopt;
    // Frame headers use c0 to cf, except c4 (Huffman tables), c8 (reserved) and cc (arithmetic
    // coding conditioning), whose payloads hold no picture size.
    bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      // From i on come length (2 bytes), precision (1), height (2) and width (2), the 7 bytes read
      // here. A component count follows, so a valid length is at least 8.
      if (len < 8 || i + 7 > d.size()) return std::nullopt;
      int64_t h = (int64_t{p[i + 3]} << 8) | p[i + 4];
      int64_t w = (int64_t{p[i + 5]} << 8) | p[i + 6];
      return Header{Format::kJPEG, w, h};
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<Header> GIFHeader(std::string_view d) {
  if (d.size() < 13) return std::nullopt;
  const unsigned char* p = Bytes(d);
  // GIF stores numbers low byte first: 2c 01 is 300. In the table test below, the low three bits n
  // of the packed byte mean 2 << n entries of 3 bytes, so n = 7 stands for 256 colours and needs
  // 13 + 768 = 781 bytes.
  int64_t w = p[6] | (p[7] << 8), h = p[8] | (p[9] << 8);
  // The global colour table must be there in full when the header announces one.
  if ((p[10] & 0x80) != 0 && d.size() < 13 + 3 * (size_t{2} << (p[10] & 7))) return std::nullopt;
  return Header{Format::kGIF, w, h};
}

std::optional<Header> WebPHeader(std::string_view d) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(Bytes(d), d.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  return Header{Format::kWebP, features.width, features.height};
}

// ---- JPEG ----
// libjpeg reports fatal errors by calling error_exit, which must not return. It jumps back
// into the one small C-style function that called setjmp; that function holds no C++ object
// whose destructor a jump would skip, and frees what libjpeg allocated on the way out.

struct JpegError {
  // Must stay the first member: libjpeg only holds a pointer to this field, and the callbacks cast
  // that pointer back to JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

void JpegErrorExit(j_common_ptr cinfo) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// libjpeg passes -1 for a warning and 0 or more for trace output. Only the two warnings about data
// running out lead to refusal; other corruption is counted and the picture is still accepted.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  // Corrupt-data warnings: libjpeg fills a cut-off picture with grey and carries on; a
  // truncated file is refused here instead.
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) err->truncated = true;
  cinfo->err->num_warnings++;
}

// A progressive file can repeat scans without end, each one a pass over the whole picture.
constexpr int kMaxJpegScans = 1000;

struct JpegProgress {
  jpeg_progress_mgr mgr;
  j_decompress_ptr cinfo;
};

// libjpeg calls this during its passes over the data. jpeg_start_decompress reads all scans of a
// progressive file before it returns, so DecodeJpegC itself gets no chance to stop it; the jump
// from here does.
void JpegProgressMonitor(j_common_ptr cinfo) {
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many progressive scans");
    std::longjmp(err->jump, 1);
  }
}

// Hands out the pixel buffer; returns nullptr when it cannot be had.
struct PixelSink {
  // The buffer belongs to whatever ctx points to. That object lives in the caller's frame, so a
  // longjmp inside DecodeJpegC does not lose it.
  unsigned char* (*alloc)(void* ctx, int width, int height);
  void* ctx;
};

// Returns 0 on success, with the picture in the sink's buffer as RGBA; 1 with `message` set.
int DecodeJpegC(const unsigned char* data, size_t size, int min_width, int min_height, PixelSink* sink, char* message,
                size_t message_size) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  JpegProgress progress;
  // Assigned after setjmp and read after a longjmp. Without volatile its value would be
  // indeterminate there, and free could receive a wrong pointer.
  unsigned char* volatile cmyk_row = nullptr;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegEmitMessage;
  err.truncated = false;
  err.message[0] = '\0';
  // Errors from any later libjpeg call land here, so the cleanup has to suit every stage. While
  // cmyk_row is still null, free does nothing.
  if (setjmp(err.jump) != 0) {
    std::snprintf(message, message_size, "%s", err.message);
    std::free(cmyk_row);
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  // Set after jpeg_create_decompress, because that call zeroes most of the struct and would wipe
  // the progress pointer.
  progress.mgr.progress_monitor = JpegProgressMonitor;
  progress.cinfo = &cinfo;
  cinfo.progress = &progress.mgr;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg does not convert CMYK or YCCK to RGB, so such files come out as CMYK and are converted
  // row by row below.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The smallest DCT scaling (n/8) that keeps the picture at least as large as asked.
  cinfo.scale_denom = 8;
  // For a 4000 x 3000 file and a minimum of 1000 x 750, n = 1 gives 500 x 375 and n = 2 gives 1000
  // x 750, so the loop stops there. If the minimum exceeds the file's own size, the loop ends at n
  // = 8 and the picture comes back whole but smaller than asked.
  for (unsigned n = 1; n <= 8; ++n) {
    cinfo.scale_num = n;
    jpeg_calc_output_dimensions(&cinfo);
    if (static_cast<int>(cinfo.output_width) >= min_width && static_cast<int>(cinfo.output_height) >= min_height) break;
  }
  jpeg_start_decompress(&cinfo);
  int width = static_cast<int>(cinfo.output_width), height = static_cast<int>(cinfo.output_height);
  unsigned char* pix = sink->alloc(sink->ctx, width, height);
  if (pix == nullptr) {
    std::snprintf(message, message_size, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  if (cmyk) cmyk_row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * 4));
  if (cmyk && cmyk_row == nullptr) {
    std::snprintf(message, message_size, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = pix + static_cast<size_t>(cinfo.output_scanline) * width * 4;
    JSAMPROW rows[1] = {cmyk ? cmyk_row : row};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      for (int x = 0; x < width; ++x) {
        unsigned c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], y = cmyk_row[x * 4 + 2], k = cmyk_row[x * 4 + 3];
        // Files with an Adobe marker already store 255 for no ink; the others are flipped to
        // match. Each colour is then scaled by black: c = 200 with k = 128 gives red 100, and k =
        // 0 gives black.
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        row[x * 4] = static_cast<unsigned char>(c * k / 255);
        row[x * 4 + 1] = static_cast<unsigned char>(m * k / 255);
        row[x * 4 + 2] = static_cast<unsigned char>(y * k / 255);
        row[x * 4 + 3] = 255;
      }
    }
    if (err.truncated) break;
  }
  // Finishing before all rows are read is an error to libjpeg, so it is skipped after an early
  // break. When it does run, it reads on to the end marker and can raise the truncation warning
  // itself, which is why the flag is tested again below.
  if (!err.truncated) jpeg_finish_decompress(&cinfo);
  std::free(cmyk_row);
  cmyk_row = nullptr;
  jpeg_destroy_decompress(&cinfo);
  if (err.truncated) {
    std::snprintf(message, message_size, "premature end of JPEG data");
    return 1;
  }
  return 0;
}

// Returns 0 on success with the encoded bytes in *out (free with free()); 1 with `message`.
int EncodeJpegC(const unsigned char* rgba, int width, int height, int quality, unsigned char** out,
                unsigned long* out_size, char* message, size_t message_size) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegEmitMessage;
  err.message[0] = '\0';
  *out = nullptr;
  *out_size = 0;
  if (setjmp(err.jump) != 0) {
    std::snprintf(message, message_size, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    std::free(*out);
    *out = nullptr;
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, which is therefore set first, and they include a
  // quality, so jpeg_set_quality has to come after. Its TRUE keeps the quantisation tables within
  // the baseline range.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<unsigned char*>(rgba) + static_cast<size_t>(cinfo.next_scanline) * width * 4};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// An exception passing through DecodeJpegC would skip jpeg_destroy_decompress, so running out of
// memory becomes a null return instead.
unsigned char* AllocImage(void* ctx, int width, int height) noexcept {
  Image* image = static_cast<Image*>(ctx);
  try {
    image->width = width;
    image->height = height;
    image->pix.assign(static_cast<size_t>(width) * height * 4, 0);
    return image->pix.data();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

base::Result<Decoded> DecodeJPEG(std::string_view data, int min_width, int min_height) {
  Decoded out{Format::kJPEG, {}, 0, 0};
  PixelSink sink{AllocImage, &out.image};
  char message[JMSG_LENGTH_MAX + 64];
  if (DecodeJpegC(Bytes(data), data.size(), min_width, min_height, &sink, message, sizeof message) != 0) {
    return base::Errorf("jpeg: {}", message);
  }
  // After DCT scaling this is the reduced size, not the one ReadHeader reports.
  out.screen_width = out.image.width;
  out.screen_height = out.image.height;
  return out;
}

// ---- PNG ----
// The simplified libpng interface keeps its setjmp inside libpng and reports through
// `message`, so nothing jumps across this code.

base::Result<Decoded> DecodePNG(std::string_view data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    return base::Errorf("png: {}", png.message);
  }
  // libpng converts palette, grey and 16-bit files to this layout. It is set before
  // PNG_IMAGE_SIZE, which derives the byte count from it: 10 x 5 pixels need 200 bytes.
  png.format = PNG_FORMAT_RGBA;
  Decoded out{Format::kPNG, {}, 0, 0};
  out.image.width = static_cast<int>(png.width);
  out.image.height = static_cast<int>(png.height);
  try {
    out.image.pix.assign(PNG_IMAGE_SIZE(png), 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&png);
    return base::Errorf("png: out of memory");
  }
  if (!png_image_finish_read(&png, nullptr, out.image.pix.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return base::Errorf("png: {}", message);
  }
  png_image_free(&png);
  out.screen_width = out.image.width;
  out.screen_height = out.image.height;
  return out;
}

// ---- GIF ----

struct GifInput {
  const unsigned char* data;
  size_t size;
  // Stays at or below size, because GifRead advances it by no more than what is left; the unsigned
  // subtraction there depends on that.
  size_t pos;
};

int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  GifInput* in = static_cast<GifInput*>(gif->UserData);
  size_t take = std::min(static_cast<size_t>(n), in->size - in->pos);
  std::memcpy(buf, in->data + in->pos, take);
  in->pos += take;
  return static_cast<int>(take);
}

// Closes the decoder on each return path of DecodeGIF. A returned GifError is built before this
// destructor runs, while gif->Error can still be read.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    if (gif != nullptr) {
      int err;
      DGifCloseFile(gif, &err);
    }
  }
};

base::Error GifError(int code) {
  return base::Errorf("gif: {}", GifErrorString(code) ? GifErrorString(code) : "error");
}

base::Result<Decoded> DecodeGIF(std::string_view data) {
  GifInput input{Bytes(data), data.size(), 0};
  int error = 0;
  GifCloser closer{DGifOpen(&input, GifRead, &error)};
  GifFileType* gif = closer.gif;
  if (gif == nullptr) return GifError(error);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return base::Errorf("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return GifError(gif->Error);
      // ext[0] is the block's length and the data starts at ext[1]. Bit 0 of the flags says
      // whether ext[4] names a transparent index: 04 01 0a 00 05 sets it to 5. A later block
      // without that bit resets it to -1, which matches no pixel.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
      }
      // The remaining sub-blocks must be consumed, or the next record would be looked for in the
      // middle of this extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return GifError(gif->Error);
    const GifImageDesc& desc = gif->Image;
    // Checked before the pixel buffers are allocated, so a limit that a caller puts on the logical
    // screen also limits the frame.
    int64_t right = int64_t{desc.Left} + desc.Width, bottom = int64_t{desc.Top} + desc.Height;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 || right > gif->SWidth ||
        bottom > gif->SHeight) {
      return base::Errorf("gif: frame bounds larger than image bounds");
    }
    const ColorMapObject* palette = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (palette == nullptr) return base::Errorf("gif: no color table");
    Decoded out{Format::kGIF, {}, gif->SWidth, gif->SHeight};
    Image& frame = out.image;
    frame.left = desc.Left;
    frame.top = desc.Top;
    frame.width = desc.Width;
    frame.height = desc.Height;
    std::vector<GifPixelType> indexes(static_cast<size_t>(desc.Width) * desc.Height);
    frame.pix.assign(indexes.size() * 4, 0);
    auto read_row = [&](int y) -> bool {
      return DGifGetLine(gif, indexes.data() + static_cast<size_t>(y) * desc.Width, desc.Width) != GIF_ERROR;
    };
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes and are stored at their display position. With a
      // height of 10 the order is 0 8, then 4, then 2 6, then 1 3 5 7 9.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (!read_row(y)) return GifError(gif->Error);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (!read_row(y)) return GifError(gif->Error);
      }
    }
    for (size_t i = 0; i < indexes.size(); ++i) {
      // The transparent test comes before the range test, so a transparent index beyond the table
      // is accepted. With 4 colours and transparent index 7, a 7 is skipped while a 5 is an error.
      int index = indexes[i];
      uint8_t* px = frame.pix.data() + i * 4;
      if (index == transparent) continue;  // stays transparent
      if (index >= palette->ColorCount) return base::Errorf("gif: invalid pixel value");
      const GifColorType& c = palette->Colors[index];
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
    return out;
  }
}

// ---- WebP ----

base::Result<Decoded> DecodeWebP(std::string_view data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(Bytes(data), data.size(), &features) != VP8_STATUS_OK)
    return base::Errorf("webp: invalid header");
  Decoded out{Format::kWebP, {}, 0, 0};
  // A still picture is decoded straight into pix. An animation goes through the canvas decoder,
  // because its first frame may cover only part of the canvas.
  if (!features.has_animation) {
    out.image.width = features.width;
    out.image.height = features.height;
    out.image.pix.assign(static_cast<size_t>(features.width) * features.height * 4, 0);
    if (WebPDecodeRGBAInto(Bytes(data), data.size(), out.image.pix.data(), out.image.pix.size(), features.width * 4) ==
        nullptr) {
      return base::Errorf("webp: invalid data");
    }
  } else {
    WebPData webp{Bytes(data), data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return base::Errorf("webp: decoder version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&webp, &options);
    if (dec == nullptr) return base::Errorf("webp: invalid animation");
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetInfo(dec, &info) || !WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
      WebPAnimDecoderDelete(dec);
      return base::Errorf("webp: invalid animation frame");
    }
    out.image.width = static_cast<int>(info.canvas_width);
    out.image.height = static_cast<int>(info.canvas_height);
    // The frame buffer belongs to dec, so the pixels are copied out before the decoder is deleted.
    out.image.pix.assign(frame, frame + static_cast<size_t>(info.canvas_width) * info.canvas_height * 4);
    WebPAnimDecoderDelete(dec);
  }
  out.screen_width = out.image.width;
  out.screen_height = out.image.height;
  return out;
}

}  // namespace

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kGIF:
      return "gif";
    case Format::kJPEG:
      return "jpeg";
    case Format::kPNG:
      return "png";
    case Format::kWebP:
      return "webp";
  }
  return "";
}

Image Image::Transparent(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.pix.assign(static_cast<size_t>(width) * height * 4, 0);
  return image;
}

// Looks at the fourth byte of each pixel and stops at the first that is not 255. An image without
// pixels counts as opaque.
bool Image::Opaque() const {
  for (size_t i = 3; i < pix.size(); i += 4) {
    if (pix[i] != 255) return false;
  }
  return true;
}

std::optional<Header> ReadHeader(std::string_view data) {
  std::optional<Format> format = Sniff(data);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::kPNG:
      return PNGHeader(data);
    case Format::kJPEG:
      return JPEGHeader(data);
    case Format::kGIF:
      return GIFHeader(data);
    case Format::kWebP:
      return WebPHeader(data);
  }
  return std::nullopt;
}

// The minimum size matters for JPEG only; the other decoders return the full picture or frame.
base::Result<Decoded> Decode(std::string_view data, int min_width, int min_height) {
  std::optional<Format> format = Sniff(data);
  if (!format) return base::Errorf("image: unknown format");
  try {
    switch (*format) {
      case Format::kPNG:
        return DecodePNG(data);
      case Format::kJPEG:
        return DecodeJPEG(data, min_width, min_height);
      case Format::kGIF:
        return DecodeGIF(data);
      case Format::kWebP:
        return DecodeWebP(data);
    }
  } catch (const std::bad_alloc&) {
    return base::Errorf("image: out of memory");
  }
  return base::Errorf("image: unknown format");
}

base::Result<std::string> EncodePNG(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  std::vector<uint8_t> rgb;
  const void* pixels = image.pix.data();
  if (image.Opaque()) {
    png.format = PNG_FORMAT_RGB;
    rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    // Drops each alpha byte: the pixel at offset 8 moves to offset 6.
    for (size_t i = 0, j = 0; i < image.pix.size(); i += 4, j += 3) std::memcpy(&rgb[j], &image.pix[i], 3);
    pixels = rgb.data();
  } else {
    png.format = PNG_FORMAT_RGBA;
  }
  png_alloc_size_t size = 0;
  // With a null buffer the call only reports the room needed. The second call writes and sets size
  // to the bytes used, hence the final resize.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels, 0, nullptr)) {
    return base::Errorf("png: {}", png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, pixels, 0, nullptr)) {
    return base::Errorf("png: {}", png.message);
  }
  out.resize(size);
  return out;
}

base::Result<std::string> EncodeJPEG(const Image& image, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX + 64];
  if (EncodeJpegC(image.pix.data(), image.width, image.height, quality, &buf, &size, message, sizeof message) != 0) {
    return base::Errorf("jpeg: {}", message);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

}  // namespace platform::imageasset::internal
