#pragma once
// What the service reads out of single lines of xray's output.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirvel::service {

// The channel index N of a routing line that ends its last bracket with "-> pN" (or, when the
// bracket holds no "->" at all, ">> pN"), N an unsigned 64-bit decimal. Such a line is consumed.
std::optional<uint64_t> xray_channel_mark(std::string_view line);

// The channel index N of an observatory probe failure ("observatory", "error ping" and, last,
// " with pN..."), not checked against the number of channels.
std::optional<uint64_t> xray_probe_failure(std::string_view line);

// Lines about accepted connections, which core-diag.log leaves out.
bool is_xray_accepted_line(std::string_view line);

// The longest run of ASCII digits at the start of `text`, possibly empty.
std::string_view leading_digits(std::string_view text);

// `digits` (ASCII digits only) as a number; none when empty or past 64 bits.
std::optional<uint64_t> parse_u64_digits(std::string_view digits);

}  // namespace mirvel::service
