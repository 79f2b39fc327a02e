#pragma once
// The host's time zone name (such as Europe/Berlin), for texts that need a name when the
// process's own zone has none.

#include <string>
#include <string_view>

namespace platform::hostzone {

// TZ when it is present in the environment (even empty; /etc/localtime is then not read),
// else the target of the /etc/localtime link; normalised by ZoneName. Empty when unknown.
// Reads the environment and the file system at every call.
std::string Name();

// Trims white space, drops one leading ":", keeps only what follows the first "zoneinfo/",
// and gives empty for "Etc/Unknown" or anything that is not a zone name (a letter, then
// letters, digits, "_", "+", "-", in "/"-separated parts): POSIX rules such as "<+03>-3" or
// "EST5EDT,M3.2.0,M11.1.0" give empty.
std::string ZoneName(std::string_view raw);

namespace internal {
// Name() with another link in place of /etc/localtime.
std::string NameFromLink(const char* link_path);
}  // namespace internal

}  // namespace platform::hostzone
