#pragma once
// Cookie lines between browser and Service, without the application's own cookies.

#include <string>
#include <vector>

namespace platform::serviceproxy {

// The cookies of every Cookie line, in order, except protected ones and those that do not parse,
// as one Cookie value ("a=1; b=2"); empty when none is left.
std::string FilterRequestCookies(const std::vector<std::string>& lines);
// Each Set-Cookie line that parses and does not name a protected cookie, written again in the
// standard form (unknown attributes left out).
std::vector<std::string> FilterSetCookies(const std::vector<std::string>& lines);

}  // namespace platform::serviceproxy
