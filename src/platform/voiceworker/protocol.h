#pragma once
// The speech worker's line protocol, shared by the worker program and its client: one Request
// line on the worker's standard input, one Response line on its standard output, in order.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace platform::voiceworker {

// 16-bit little-endian mono PCM in padded standard Base64, and its samples per second.
struct Request {
  std::string pcm_base64;
  int64_t sample_rate = 0;
};
TW_JSON_FIELDS(Request, base::json::Field("pcmBase64", &Request::pcm_base64),
               base::json::Field("sampleRate", &Request::sample_rate));

// {"text"}, {"error"}, or {} when there was no speech.
struct Response {
  std::string text;
  std::string error;
};
TW_JSON_FIELDS(Response, base::json::OmitEmpty("text", &Response::text),
               base::json::OmitEmpty("error", &Response::error));

// The longest request line the worker reads, its line end included.
inline constexpr size_t kMaxLineBytes = 16 << 20;

}  // namespace platform::voiceworker
