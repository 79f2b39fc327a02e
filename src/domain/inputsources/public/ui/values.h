#pragma once
// An input source as the web UI receives it, with the image preview of a picture file. The
// file-selection UI service hands out the same records.

#include <optional>
#include <string>

#include "base/json.h"
#include "domain/inputsources/public/source.h"
#include "domain/referencedfiles/public/referencedfiles.h"

namespace domain::inputsources::ui {

struct InputSourceValue {
  std::string kind;
  std::string path;
  std::string display_path;
  std::optional<referencedfiles::Item> image_preview;  // null but for a supported image file
};
TW_JSON_FIELDS(InputSourceValue, base::json::Field("kind", &InputSourceValue::kind),
               base::json::Field("path", &InputSourceValue::path),
               base::json::Field("displayPath", &InputSourceValue::display_path),
               base::json::Field("imagePreview", &InputSourceValue::image_preview))

// `manager` may be null: no previews. Folders never get one.
InputSourceValue ToInputSourceValue(const Source& s, referencedfiles::Manager* manager);

}  // namespace domain::inputsources::ui
