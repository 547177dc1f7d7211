#pragma once
// The service's own request and answer, independent of the network library. Member
// names follow the conventions handlers were written against (method, path, body,
// params, matches, set_header, set_content), so a handler reads like any other.

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lunaro::http {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;

struct Request {
  std::string method;
  std::string target;       // as sent: path and query
  std::string path;         // percent-decoded, without the query
  Headers headers;
  Params params;            // the query's fields, then a form body's
  std::string body;
  std::vector<std::string> matches;  // the path, then the segments the route's `{name}`s matched
  std::string remote_addr;
  std::any context;         // what a route's guard learnt (e.g. the signed-in user)

  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name, std::size_t index = 0) const;
  std::size_t get_header_value_count(std::string_view name) const { return headers.count(name); }
  bool has_param(std::string_view name) const { return params.find(name) != params.end(); }
  std::string get_param_value(std::string_view name, std::size_t index = 0) const;
};

// An answer body kept as made: the plain bytes and their gzip form, shared between
// every request that answers it.
struct EncodedBody {
  std::string plain;
  std::string gzip;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here (gzip when the client takes it), not from `body`.
  std::shared_ptr<const EncodedBody> encoded;

  // Adds a header; a second Set-Cookie adds a second line.
  void set_header(std::string_view name, std::string_view value) { headers.emplace(name, value); }
  // Replaces a header's value.
  void replace_header(std::string_view name, std::string_view value);
  bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string content, std::string_view content_type);
  void set_redirect(std::string_view location, int redirect_status = 302);
};

// "%41+b" -> "A b" for forms and queries (plus_is_space), "A+b" for paths.
std::string url_decode(std::string_view text, bool plus_is_space);
// Adds the fields of "a=1&b=2" to params.
void parse_fields(std::string_view text, Params& params);

}  // namespace lunaro::http
