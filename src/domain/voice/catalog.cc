/*
 * Supplies the fixed list of speech models and looks entries up by ID. BuiltInCatalog builds the
 * list anew on each call, taking the release host and the archive digests from build constants.
 * Find hands out a whole ModelDefinition, whose sizes, digest and folder name then steer the
 * download, the checks and the unpacking in InstallModel.
 */
#include "domain/voice/catalog.h"

#include <algorithm>

#include "base/format.h"
#include "domain/voice/catalog_build.h"

namespace domain::voice {

// The length test is needed because all_of is true for an empty string. An uppercase digit also
// makes the digest unusable.
bool ModelDefinition::Downloadable() const {
  return archive_sha256.size() == 64 && std::all_of(archive_sha256.begin(), archive_sha256.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<ModelDefinition> Catalog::Find(std::string_view id) const {
  for (const ModelDefinition& m : models) {
    if (m.id == id) return m;
  }
  return base::Errorf("unknown Voice model {}", base::Quote(id));
}

Catalog BuiltInCatalog() {
  const std::string base = std::string(internal::kReleaseOrigin) + "/k2-fsa/sherpa-onnx/releases/download/asr-models/";
  Catalog c;
  // Must equal the ID of an entry below, since Owner::Start looks it up when no model is
  // requested.
  c.default_model_id = "parakeet-tdt-0.6b-v2-int8";
  // InstallModel demands archive_bytes to the byte, while the installed size is an estimate that
  // only caps unpacking, at twice its value.
  c.models.push_back({
      .id = "parakeet-tdt-0.6b-v2-int8",
      .name = "English",
      .model_name = "Parakeet TDT 0.6B v2",
      .description = "Best English accuracy · Includes punctuation and capitalization",
      .languages = {"English"},
      .archive_url = base + "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2",
      .archive_sha256 = std::string(internal::kV2ArchiveSHA256),
      .archive_bytes = 482468385,
      .estimated_installed_bytes = 661651456,
      .directory = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8",
  });
  c.models.push_back({
      .id = "parakeet-tdt-0.6b-v3-int8",
      .name = "Multilingual",
      .model_name = "Parakeet TDT 0.6B v3",
      .description = "English, Dutch, and 23 other European languages · Automatic detection",
      .languages = {"Bulgarian",  "Croatian", "Czech",   "Danish",     "Dutch",     "English", "Estonian",
                    "Finnish",    "French",   "German",  "Greek",      "Hungarian", "Italian", "Latvian",
                    "Lithuanian", "Maltese",  "Polish",  "Portuguese", "Romanian",  "Slovak",  "Slovenian",
                    "Spanish",    "Swedish",  "Russian", "Ukrainian"},
      .archive_url = base + "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
      .archive_sha256 = std::string(internal::kV3ArchiveSHA256),
      .archive_bytes = 487170055,
      .estimated_installed_bytes = 671088640,
      .directory = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
  });
  return c;
}

}  // namespace domain::voice
