// URL handling for the cloud link: the parts of an absolute or relative URL
// as the cloud's clients read them, query escaping, and path joining.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace vek::httpclient {

// "scheme://[userinfo@]host[:port]/path?query#fragment", or a relative
// reference ("/path?query", "path"). Parts are kept as written (escaped).
struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // without the "@"
  std::string host;      // host[:port] as written, brackets of an IPv6 literal kept
  bool hasAuthority = false;
  std::string path;
  std::string rawQuery;
  std::string fragment;
  bool hasQuery = false;
  bool hasFragment = false;

  // scheme://[userinfo@]host + path (with "/" in front when needed) + ?query + #fragment.
  std::string String() const;
};

// Parses text. Refused: control characters, a reference that begins with ":"
// ("missing protocol scheme"), an authority whose port is not all digits or
// whose IPv6 literal is not closed. The error names no part of the text (a
// URL may carry credentials).
Result<URL> ParseURL(std::string_view text);

// Escapes s as one query value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// The pairs of a query ("a=1&b=2"); "+" reads as a blank, %XX is decoded; a
// pair with a ";" or a bad escape is left out. Values of one key keep their
// order.
using Values = std::map<std::string, std::vector<std::string>>;
Values ParseQuery(std::string_view query);
// The pairs again, keys in sorted order, each key and value escaped.
std::string EncodeQuery(const Values& values);

// Joins elem to a URL path and cleans the result ("." and ".." segments,
// doubled slashes); a trailing slash of elem is kept.
std::string JoinPath(std::string_view base, std::string_view elem);

}  // namespace vek::httpclient
