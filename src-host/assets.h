// The embedded interface: the Brotli asset table, how a request finds an entry, and the
// response the custom scheme sends. No GTK here, so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"

namespace lunaro::assets {

// One embedded file: key "/" + path relative to the interface build folder, Brotli bytes.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::size_t decoded_size = 0;  // the file's own length; 0 when unknown
};

// REQUIRES: `entries` sorted by key (the generator writes them so).
struct AssetTable {
  std::span<const AssetEntry> entries;
  // One "'sha256-<base64>'" source per script; unused while no content-security policy is set.
  std::span<const std::string_view> script_hashes;

  const AssetEntry* find(std::string_view key) const;
};

// The path of a request URL: cut at the first '?' or '#', with `origin` removed from the
// front. A URL on another origin, or the origin alone, gives the empty path.
std::string request_path(std::string_view url, std::string_view origin);

// Percent-decodes `text`; the bytes are read as UTF-8, invalid sequences become U+FFFD.
// A '%' not followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

// Decompresses one Brotli stream; false when the data is not a complete, valid stream.
// `decoded_size`, when known, sizes the answer once; a wrong one costs time, never bytes.
bool brotli_decompress(std::span<const unsigned char> compressed, std::string& out, std::size_t decoded_size = 0);

// Keeps the allocator from giving answer-sized buffers back to the kernel after each request.
// The entry script's buffer and the decoder's window are over glibc's default mmap threshold,
// so each request would map fresh pages and fault every one of them in again. Call once at start.
void keep_answer_buffers();

struct Asset {
  std::string bytes;        // decompressed content
  std::string matched_key;  // the table key that answered
  std::string path;         // the normalised request path (what the content type is computed from)
};

// Finds the entry for a request path: the path itself, then with ".html", then with
// "/index.html", then the entry document. Paths that name no file get the entry document.
// Fails with "asset not found: <path>" only for a table without the entry document.
Result<Asset> lookup(const AssetTable& table, std::string_view path);

// The type from a known file signature, or empty when none matches.
std::string_view sniff_content_type(std::string_view bytes);

// Signature first (never for .svg), then the extension table, then text/html.
std::string content_type(std::string_view path, std::string_view bytes);

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The full answer of the custom scheme to one request URL; `origin` is the page's origin.
Response build_response(const AssetTable& table, std::string_view url, std::string_view origin);

}  // namespace lunaro::assets
