/*
 * Answers a page's request from a table of Brotli-compressed assets held in memory. The request
 * path is normalised to a key, the key is looked up with fallbacks, and the asset found is
 * decompressed and given a content type. Type and policy follow the key of the asset found, not
 * the path requested, so a path that falls back to the start page is served as HTML. HTML answers
 * also carry the content security policy, completed with the script hashes for that page.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/unicode_text.h"

namespace mirvel::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%2F" gives
    // 2 * 16 + 15 = 47, a slash. Decoding runs once: "%252F" becomes "%2F" and no further.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The binary search needs the table's entries sorted by key in byte order; in an unsorted table a
// key that is present could be missed.
const PageAsset* find(const PageAssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const PageAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view trim_blanks(std::string_view s) {
  const char* blanks = " \t\r\n\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Keys start with a slash and have no empty or "." segments: "/docs//./a%20b/" becomes "/docs/a
// b", and "/" becomes "/index.html". A ".." segment is kept as ordinary text, since the key is
// matched against the table and never opened as a path.
std::string page_key(std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding comes before the split, so an encoded slash separates segments just as a plain one
  // does.
  std::string decoded = utf8_lossy(percent_decode(path));
  std::string_view rest = decoded;
  // Must outlive `rest`, which may point into it.
  std::string fallback = "index.html";
  if (rest.empty()) rest = fallback;
  else if (rest.front() == '/') rest.remove_prefix(1);

  std::string key;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

const PageAsset* resolve_page_asset(const PageAssetTable& table, std::string_view request_path) {
  std::string key = page_key(request_path);
  // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". An unknown
  // path therefore gets the start page, and null means the table has no "/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const PageAsset* a = find(table, candidate)) return a;
  }
  return nullptr;
}

std::string_view page_content_type(std::string_view key) {
  struct Kind { std::string_view ext, type; };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},     {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  // The match is case-sensitive, so a key ending in ".HTML" falls through to the octet-stream
  // type.
  for (const Kind& k : kinds) {
    if (ends_with(key, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

// Splits the policy into directives, adds the hashes to script-src and joins it again with single
// spaces. "default-src 'none'" with the hash 'sha256-A' becomes "default-src 'none'; script-src
// 'self' 'sha256-A'". Without hashes no source is added.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes) {
  struct Directive { std::string name; std::vector<std::string> sources; };
  std::vector<Directive> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view piece = trim_blanks(policy.substr(start, end - start));
    start = end + 1;
    // Skips what a trailing or doubled semicolon leaves, so no directive has an empty name.
    if (piece.empty()) continue;
    Directive d;
    size_t word = 0;
    while (word < piece.size()) {
      size_t next = piece.find(' ', word);
      if (next == std::string_view::npos) next = piece.size();
      std::string_view w = piece.substr(word, next - word);
      if (!w.empty()) {
        if (d.name.empty()) d.name = w;
        else d.sources.emplace_back(w);
      }
      word = next + 1;
    }
    directives.push_back(std::move(d));
  }
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    // A script-src directive replaces default-src for scripts instead of adding to it, so a new
    // one needs 'self' as well for the page's own script files to load.
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    for (std::string_view h : hashes) it->sources.emplace_back(h);
  }
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The table-wide hashes come first, then those of each entry with this key. The views point into
// the table's data, which must outlive the result.
std::vector<std::string_view> page_hash_sources(const PageAssetTable& table, std::string_view key) {
  std::vector<std::string_view> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const PageHashes& p : table.page_hashes) {
    if (p.key == key) out.insert(out.end(), p.sources.begin(), p.sources.end());
  }
  return out;
}

Result<std::string> decompress_asset(const PageAsset& asset) {
  std::string out(asset.served_size, '\0');
  // Passed in as the room available and set by the decoder to the bytes written. A stream that is
  // too long fails in the decoder, and a shorter one is caught by the size comparison.
  size_t size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                                  reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size) {
    return Error("the stored stream of " + std::string(asset.key) + " is damaged");
  }
  return out;
}

Result<PageResponse> answer_page_request(const PageAssetTable& table, std::string_view policy,
                                         std::string_view request_path) {
  const PageAsset* asset = resolve_page_asset(table, request_path);
  if (!asset) return Error("the page has no start page");
  auto bytes = decompress_asset(*asset);
  if (!bytes) return std::move(bytes).error();
  PageResponse r;
  r.key = asset->key;
  r.content_type = page_content_type(asset->key);
  r.bytes = std::move(bytes).value();
  // Other assets leave the response's policy field as it was constructed.
  if (ends_with(asset->key, ".html")) {
    r.content_security_policy = complete_policy(policy, page_hash_sources(table, asset->key));
  }
  return r;
}

}  // namespace mirvel::shell
