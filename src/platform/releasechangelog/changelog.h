#pragma once
// The release notes of one application version, as Markdown, from the update origin: the
// manifest address's service prefix + "/changelog/" + the version. A short, bounded transfer
// that never leaves the update origin.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpclient/client.h"

namespace platform::releasechangelog {

inline constexpr size_t kMaxNotesBytes = 1 << 20;

// `client` (copied) replaces the default of a 5-second limit; its redirect rule is always
// this package's own.
base::Result<std::string> Read(const base::Context& ctx, const std::string& manifest_url, const std::string& version,
                               std::optional<httpclient::Client> client = std::nullopt);

}  // namespace platform::releasechangelog
