#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text a client chose (request ids, ids as given, error texts that echo
// input) as telemetry records carry it: bounded, so that one record can
// never carry a stream file far past its size limit.
namespace qel::telemetry {

// Bound of a client-chosen field in the "requests", "anomalies" and
// "rate_limits" records, in bytes before the marker.
constexpr std::size_t kClientTextBytes = 256;

// Appended to a text that was cut.
constexpr std::string_view kCutMarker = "... [truncated]";

// `text` as well-formed UTF-8 of at most `max_bytes` bytes, followed by
// kCutMarker when anything was left out. Bytes that are not part of a
// well-formed character are replaced as the JSON writer replaces them (one
// U+FFFD for each maximal bad subsequence) and count as the three bytes of
// the replacement; a character is kept whole or not at all. Reads no more
// of `text` than the kept part and the character after it, so a text of
// any length costs at most max_bytes of work.
std::string bounded_text(std::string_view text, std::size_t max_bytes = kClientTextBytes);

}  // namespace qel::telemetry
