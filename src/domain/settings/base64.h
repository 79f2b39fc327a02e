#pragma once
// Standard Base64 with padding, for the avatar's data URL and the upload chunks of the web UI.

#include <optional>
#include <string>
#include <string_view>

namespace domain::settings {

std::string Base64Encode(std::string_view data);
// Nothing when `text` is not padded standard Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace domain::settings
