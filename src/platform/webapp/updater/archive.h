#pragma once
// Unpacking a release archive (.zip, .tar.gz, .tgz) that holds exactly one top entry. Entries
// never leave the destination folder: absolute names, ".." parts and links that point out of
// it are refused, and nothing already unpacked is followed while writing (every folder is
// opened without following links), so an archive cannot write through a link it planted.

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::webapp::updater {

enum class ArchiveKind { kNone, kZip, kTarGzip };

// The kind a file name asks for: ".zip", ".tar.gz" or ".tgz"; kNone otherwise.
ArchiveKind ArchiveKindOf(std::string_view file_name);

// Unpacks `archive` into the folder `dest` (made here, so it must not exist) and returns the
// path of the one top entry.
base::Result<std::string> Unpack(const std::string& archive, ArchiveKind kind, const std::string& dest);

}  // namespace platform::webapp::updater
