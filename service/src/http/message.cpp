/*
 * Looks up and edits the headers and fields of a request or answer, and decodes URL-encoded text.
 * Header names compare without regard to ASCII case, while param names compare exactly.
 * parse_fields splits its text into pairs and passes both halves through url_decode before storing
 * them.
 */
#include "http/message.h"

#include <algorithm>

namespace lunaro::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

// Counts index down through the entries of equal name, which a multimap keeps in insertion order,
// so index 1 gives the second. Past the last one the result is empty, just as for a header with an
// empty value.
std::string Request::get_header_value(std::string_view name, std::size_t index) const {
  auto [first, last] = headers.equal_range(name);
  for (; first != last; ++first, --index) {
    if (index == 0) return first->second;
  }
  return {};
}

std::string Request::get_param_value(std::string_view name, std::size_t index) const {
  auto [first, last] = params.equal_range(name);
  for (; first != last; ++first, --index) {
    if (index == 0) return first->second;
  }
  return {};
}

void Response::replace_header(std::string_view name, std::string_view value) {
  // Removes the lines of that name in whatever case, so name and value must not be views into one
  // of them.
  auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
  headers.emplace(name, value);
}

std::string Response::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  // A kept encoded body would otherwise be sent in place of the new one.
  encoded.reset();
  replace_header("Content-Type", content_type);
}

void Response::set_redirect(std::string_view location, int redirect_status) {
  status = redirect_status;
  replace_header("Location", location);
}

std::string url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A % without two hex digits after it stays as it is: "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

void parse_fields(std::string_view text, Params& params) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('&', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(pos, end - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Split before decoding, so "a=1%262" stays one field with the value "1&2". Without '=', eq
      // is npos and the whole pair is the key.
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      params.emplace(url_decode(key, true), url_decode(value, true));
    }
    pos = end + 1;
  }
}

}  // namespace lunaro::http
