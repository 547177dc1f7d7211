/*
 * Decides whether a URL falls within a command's scope. URLs are parsed strictly into scheme,
 * host, port and path, and whatever could be read in two ways is refused rather than normalised.
 * Patterns are parsed by the same helpers, so both sides are lowercased and given default ports
 * alike and can be compared field by field. The scope check parses the URL once, then tries the
 * deny entries before the allow entries.
 */
#include "shell/url_pattern.h"

#include <algorithm>
#include <cctype>

namespace lunaro::shell {
namespace {

// The cast matters: passing a negative char to std::tolower is undefined.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -1 stands for "no known default" and also tells parse_url that the scheme is not a web one.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// Splits off `scheme:`; the scheme must start with a letter.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  for (char c : s.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::pair{to_lower(s.substr(0, colon)), s.substr(colon + 1)};
}

// The five-digit limit keeps the sum far from int overflow: "99999" is still computed, then
// refused as above 65535.
std::optional<int> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// Host names as letters, digits, dots and hyphens, or a bracketed IPv6 literal; no
// percent escapes, so a host compares equal only to itself.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '-'; });
}

// A path segment that a resolver would fold ("." or "..", escaped or not).
bool dot_segment(std::string_view seg) {
  // Lowercasing first lets one comparison catch both "%2e" and "%2E": ".%2E" folds to ".." and is
  // refused, while "..a" stays an ordinary name.
  std::string s = to_lower(seg);
  std::string folded;
  for (size_t i = 0; i < s.size(); ++i) {
    bool escaped = s.compare(i, 3, "%2e") == 0;
    folded += escaped ? '.' : s[i];
    if (escaped) i += 2;
  }
  return folded == "." || folded == "..";
}

// `*` matches any run of characters, everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // Refuses controls, spaces, non-ASCII bytes and backslashes, which URL parsers treat
    // differently; some read a backslash as a slash.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
    if (c == '%' && (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2]))) return std::nullopt;
  }
  auto split = split_scheme(url);
  if (!split) return std::nullopt;
  ParsedUrl out;
  out.scheme = split->first;
  std::string_view rest = split->second;
  if (rest.substr(0, 2) != "//") {
    // Web URLs always carry an authority; anything else is opaque to us.
    if (default_port(out.scheme) != -1 || out.scheme == "file") return std::nullopt;
    out.path = std::string(rest);
    return out;
  }
  out.hierarchical = true;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  // A colon inside brackets belongs to the IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // port 8080.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;
  out.host = to_lower(host);
  out.port = default_port(out.scheme);
  if (!port.empty()) {
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out.port = *p;
  }

  // Query and fragment are cut off here, so patterns never see them.
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  if (path.empty()) path = "/";
  // Starts at 1 to skip the leading slash, then checks segment by segment: "/a/../b" is refused at
  // "..", as the path could otherwise match one pattern and resolve elsewhere.
  for (size_t start = 1; start <= path.size();) {
    auto slash = path.find('/', start);
    auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (dot_segment(seg)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  out.path = std::string(path);
  return out;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto split = split_scheme(pattern);
  if (!split) return std::nullopt;
  UrlPattern p;
  p.scheme_ = split->first;
  std::string_view rest = split->second;
  // "mailto:*" accepts whatever follows the scheme, and "https:*" likewise covers every host, port
  // and path.
  if (rest == "*") {
    p.opaque_any_ = true;
    return p;
  }
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (path.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;
  // Only a lone `*` is a host wildcard; in "*.a.com" the star fails valid_host and the pattern is
  // refused.
  if (authority == "*") {
    p.any_host_ = true;
  } else {
    std::string_view host = authority, port;
    auto close = authority.rfind(']');
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!valid_host(host)) return std::nullopt;
    p.host_ = to_lower(host);
    if (port == "*") {
      p.port_.reset();
    } else if (!port.empty()) {
      p.port_ = parse_port(port);
      if (!p.port_) return std::nullopt;
    } else {
      p.port_ = default_port(p.scheme_);
    }
  }
  if (path != "/" && path != "/*") p.path_ = std::string(path);
  return p;
}

bool UrlPattern::matches(const ParsedUrl& url) const {
  if (url.scheme != scheme_ || url.has_userinfo) return false;
  if (opaque_any_) return true;
  if (!url.hierarchical) return false;
  if (!any_host_) {
    if (url.host != host_) return false;
    if (port_ && url.port != *port_) return false;
  }
  return path_.empty() || glob(path_, url.path);
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

// A URL that does not parse is refused, a matching deny entry beats any allow entry, and an empty
// allow list permits nothing.
bool scope_allows(const CommandScope& scope, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  auto hit = [&](const ScopeEntry& e) {
    auto p = UrlPattern::parse(e.url);
    return p && p->matches(*parsed);
  };
  if (std::any_of(scope.deny.begin(), scope.deny.end(), hit)) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), hit);
}

}  // namespace lunaro::shell
