/*
 * Answers requests for the embedded interface from a sorted table of Brotli data. build_response
 * cuts the URL down to a path, lookup decodes it and tries up to four keys, the first entry that
 * decompresses supplies the body, and content_type labels it from its bytes or its extension.
 * These functions keep no state between calls: the table is only read, and each response owns its
 * bytes. keep_answer_buffers stands apart, since it changes the allocator for the whole process.
 */
#include "assets.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace lunaro::assets {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, so a missing key lands on its
  // neighbour or on the end; both must be ruled out.
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

std::string request_path(std::string_view url, std::string_view origin) {
  url = url.substr(0, url.find_first_of("?#"));
  // A URL equal to the origin leaves here too, so rest has at least one character and front() is
  // valid.
  if (url.size() <= origin.size() || url.substr(0, origin.size()) != origin) return {};
  std::string_view rest = url.substr(origin.size());
  // "lunaro://localhostfoo" is another host, not a path on ours.
  if (rest.front() != '/') return {};
  return std::string(rest);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `bytes` as UTF-8, replacing each maximal invalid subpart with U+FFFD.
void append_utf8_lossy(std::string_view bytes, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte: E0
    // and F0 to refuse overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // The byte that broke a sequence is not consumed but read again as a possible lead: E2 82 41
    // gives one U+FFFD and then "A".
    i = j;
  }
}

// Only text is folded to upper case, so prefix must already be upper case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool looks_like_html(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                              bytes[i] == '\r' || bytes[i] == '\f')) {
    ++i;
  }
  std::string_view rest = bytes.substr(i);
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kTags) {
    // The tag must end there, so "<Brand" is not "<B".
    if (starts_with_ci(rest, tag) && rest.size() > tag.size() &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  // Escapes are gathered as raw bytes before any UTF-8 check, because one character may span
  // several of them: "%C3%A9" is a single "é".
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own increment this passes the whole escape. Decoded output is not
        // scanned again, so "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

bool brotli_decompress(std::span<const unsigned char> compressed, std::string& out, std::size_t decoded_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return false;
  // Decode straight into the answer's own buffer: of the final size when the table knows it,
  // otherwise from the compressed length, doubling when full. No staging copy either way.
  out.clear();
  out.resize(decoded_size > 0 ? decoded_size : compressed.size());
  std::size_t written = 0;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = out.size() - written;
    // Recomputed each round, since growing the string may move its buffer; the bytes already
    // written move with it.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(written);
      // Bytes left over after the stream's end count as failure.
      return available_in == 0;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Room for 1000 bytes becomes 2000, then 4000. The floor of 64 matters when the size is 0,
      // which doubling would never raise.
      out.resize(std::max<std::size_t>(out.size() * 2, 64));
      continue;
    }
    // An error, or input that ends before the stream does.
    out.clear();
    return false;
  }
}

void keep_answer_buffers() {
  // Above the largest answer and the decoder's window, so both come from the heap; and freed
  // memory at the heap's top is kept rather than trimmed after every request.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

Result<Asset> lookup(const AssetTable& table, std::string_view raw_path) {
  // One trailing slash goes, so "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html". A bare "/" becomes empty and is turned into "index.html" below.
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string path = percent_decode_lossy(raw_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  auto keyed = [](std::string name) { return name.starts_with('/') ? name : "/" + name; };
  const std::array<std::string, 4> candidates = {
      keyed(path), keyed(path + ".html"), keyed(path + "/index.html"), keyed("index.html")};

  Asset asset;
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    // An entry that does not decompress is passed over like an absent one, and the next candidate
    // is tried.
    if (!brotli_decompress({entry->data, entry->size}, asset.bytes, entry->decoded_size)) continue;
    asset.matched_key = key;
    // Stays the requested path even when a fallback key answered. The move is harmless here
    // because the candidates hold their own copies and the function returns at once.
    asset.path = std::move(path);
    return asset;
  }
  return Error{"asset not found: " + path};
}

std::string_view sniff_content_type(std::string_view b) {
  auto at = [&](std::size_t offset, std::string_view sig) {
    // The length test comes first because substr throws when the offset lies beyond the end.
    return b.size() >= offset + sig.size() && b.substr(offset, sig.size()) == sig;
  };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (at(0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return "image/gif";
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return "image/webp";
  // The sv suffix keeps the zero bytes; as a plain C string this signature would be empty and
  // match everything.
  if (at(0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (at(0, "%PDF-"sv)) return "application/pdf";
  if (at(0, "PK\x03\x04"sv)) return "application/zip";
  if (at(0, "\x1F\x8B\x08"sv)) return "application/gzip";
  if (at(0, "wOFF"sv)) return "font/woff";
  if (at(0, "wOF2"sv)) return "font/woff2";
  if (at(4, "ftyp"sv)) return "video/mp4";
  // The literal is split because "\x7FE" would be read as one longer hex escape.
  if (at(0, "\x7F" "ELF"sv)) return "application/x-executable";
  if (looks_like_html(b)) return "text/html";
  return {};
}

std::string content_type(std::string_view path, std::string_view bytes) {
  // An SVG that opens with a "<!-- " comment would otherwise be sniffed as HTML.
  if (!path.ends_with(".svg")) {
    std::string_view sniffed = sniff_content_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  std::size_t dot = path.rfind('.');
  // Only the text after the last dot counts, so "app.min.js" gives "js". Without a dot the whole
  // path is compared, and the match is case-sensitive.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return std::string(type);
  }
  return "text/html";
}

Response build_response(const AssetTable& table, std::string_view url, std::string_view origin) {
  Response response;
  // Added before the lookup so that the error answer carries it too.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // A URL on another origin yields an empty path here and so gets the entry document, with status
  // 200.
  auto found = lookup(table, request_path(url, origin));
  if (!found) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = found.error();
    return response;
  }
  response.status = 200;
  // The type must be worked out before the next line moves the bytes away.
  response.headers.emplace_back("Content-Type", content_type(found->path, found->bytes));
  response.body = std::move(found->bytes);
  return response;
}

}  // namespace lunaro::assets
