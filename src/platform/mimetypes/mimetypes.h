#pragma once
// Media types by file extension, read once from the system's table (/etc/mime.types, as
// Debian's media-types package installs it). Thread-safe.

#include <map>
#include <string>
#include <string_view>

namespace platform::mimetypes {

// The media type registered for `extension` (".html"; compared without regard to ASCII case),
// or "" when the table has none. Text types get "; charset=utf-8" appended.
std::string TypeByExtension(std::string_view extension);

// The table parsed from a mime.types text: lower-cased extension with its dot -> media type.
// The first line that names an extension wins.
std::map<std::string, std::string, std::less<>> ParseTable(std::string_view text);

}  // namespace platform::mimetypes
