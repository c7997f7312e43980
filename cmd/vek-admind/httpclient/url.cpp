/*
 * Splits URL text into its escaped parts, puts the parts back together, and turns query strings
 * into sorted key and value lists and back. ParseURL cuts from the outside inwards: fragment,
 * scheme, query, authority, and whatever remains is the path. URL::String goes by the has flags
 * for query and fragment, so a caller that edits one of those parts must keep its flag in step.
 * JoinPath works on path text alone, and no call leaves state behind for the next.
 */
#include "cmd/vek-admind/httpclient/url.h"

#include <algorithm>
#include <cctype>

namespace vek::httpclient {

namespace {

// The casts are needed because the cctype functions are undefined for negative values, which bytes
// above 0x7f become where char is signed.
bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// rest becomes the port with its colon, or stays empty when there is none. A bracketed host is cut
// behind the bracket first, so colons inside an IPv6 literal are not taken for a port: [::1]:443
// leaves :443. A colon with no digits after it passes.
errors::Error checkHost(std::string_view host) {
  std::string_view rest = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return errors::New("parse url: missing ']' in host");
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return errors::New("parse url: invalid character after host");
  } else {
    auto colon = host.rfind(':');
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty()) {
    for (char c : rest.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return errors::New("parse url: invalid port after host");
    }
  }
  return {};
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping; false for a bad escape.
bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside s: for a trailing %4, i + 2 equals the size and the escape is
      // refused. A full %41 gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return false;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
  out += path;
  if (hasQuery) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(errors::New("parse url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so a question mark or colon behind the # stays part of it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // scheme
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(errors::New("parse url: missing protocol scheme"));
      u.scheme = lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ divides, so user information may itself hold one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto err = checkHost(authority)) return Fail(err);
    u.host = std::string(authority);
    u.hasAuthority = true;
  } else if (u.scheme.empty()) {
    // A relative reference whose first segment holds a colon reads as a scheme in other parsers.
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(errors::New("parse url: first path segment in URL cannot contain colon"));
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that the shift below yields a table index from 0 to 15; the UTF-8 bytes C3 A9
    // become %C3%A9.
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), key)) continue;
    // A key without an equals sign is kept with an empty value.
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
    values[key].push_back(std::move(value));
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  std::string joined = "/" + std::string(base) + "/" + std::string(elem);
  // The segments are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> segs;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A parent step at the root is dropped. Base /a/b with elem ../c/ gives /a/c/.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) out += "/" + std::string(seg);
  if (out.empty()) out = "/";
  if (elem.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace vek::httpclient
