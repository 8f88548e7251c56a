#pragma once
// The embedded page: every file of the page build stored as one brotli stream in a constant
// table sorted by key, with the hash sources of its module scripts, and the answer the shell's
// scheme handler gives for a request path. The table is read-only; any thread may answer
// requests at once, each decompressing into its own buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mirvel::shell {

struct PageAsset {
  std::string_view key;                 // "/index.html", "/assets/index-….js"; byte order
  std::span<const uint8_t> stored;      // one complete brotli stream
  size_t served_size = 0;               // bytes after decompression
};

struct PageHashes {
  std::string_view key;                       // an HTML page
  std::span<const std::string_view> sources;  // that page's inline-script hash sources
};

struct PageAssetTable {
  std::span<const PageAsset> entries;               // sorted by key, byte order
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", in key order
  std::span<const PageHashes> page_hashes;          // sorted by key
};

struct PageResponse {
  std::string key;           // the resolved key
  std::string content_type;
  std::string bytes;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The table key a request path resolves to before the fallbacks: one trailing "/" removed,
// percent-decoded (invalid UTF-8 becomes U+FFFD), empty → "index.html", one leading "/"
// removed, split at "/" and "\", empty and "." parts dropped, ".." kept, "/" + parts.
std::string page_key(std::string_view request_path);

// The key, key + ".html", key + "/index.html", "/index.html": the first present. Nullptr only
// for a table without "/index.html".
const PageAsset* resolve_page_asset(const PageAssetTable& table, std::string_view request_path);

// The content type for a key by its extension.
std::string_view page_content_type(std::string_view key);

// The policy completed for an HTML page: directives split at ";" and trimmed, the hash sources
// appended to "script-src" (made when missing, "'self'" put in first when absent), joined by
// "; ".
std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes);

// The hash sources of a key: the script hashes, then the page's own.
std::vector<std::string_view> page_hash_sources(const PageAssetTable& table, std::string_view key);

// The bytes of a stored stream; fails when the stream is damaged or its length is not the
// recorded one.
Result<std::string> decompress_asset(const PageAsset& asset);

// The whole answer to a request of the page's origin.
Result<PageResponse> answer_page_request(const PageAssetTable& table, std::string_view policy,
                                         std::string_view request_path);

}  // namespace mirvel::shell
