#pragma once
// The speech models the user can download for dictation, and what an installed one holds.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace domain::voice {

struct ModelDefinition {
  std::string id;
  std::string name;        // the short title
  std::string model_name;  // the full model name
  std::string description;
  std::vector<std::string> languages;
  std::string archive_url;     // HTTPS, a .tar.bz2 archive
  std::string archive_sha256;  // 64 lowercase hexadecimal characters
  int64_t archive_bytes = 0;
  int64_t estimated_installed_bytes = 0;
  // The model's folder inside the archive and inside the models folder.
  std::string directory;

  // Whether a download can be verified: a build without the archive's digest could fetch the
  // whole archive only to refuse it.
  bool Downloadable() const;
};

struct Catalog {
  std::string default_model_id;
  std::vector<ModelDefinition> models;

  // The model of exactly that ID; "unknown Voice model \"x\"" otherwise.
  base::Result<ModelDefinition> Find(std::string_view id) const;
};

// The two Parakeet models, English and multilingual. The release host and the archives'
// digests are build settings.
Catalog BuiltInCatalog();

// What the speech worker loads, checked in this order.
inline constexpr std::array<std::string_view, 4> kRequiredModelFiles = {"encoder.int8.onnx", "decoder.int8.onnx",
                                                                        "joiner.int8.onnx", "tokens.txt"};

}  // namespace domain::voice
