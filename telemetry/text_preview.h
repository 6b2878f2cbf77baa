#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::telemetry {

// A preview shows this many bytes of a string value, then "...".
inline constexpr std::size_t kPreviewStringBytes = 16;

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes);

// A message preview made in one pass over the message's text, for text the
// node serialised itself: the preview of its parse (as the ws_sessions
// logger writes one: credential values redacted, string values cut to 16
// bytes and "...", written until the preview is past `reach` bytes), without
// building the parse. nullopt when the text is not JSON in the node's own
// form (each object's keys once and in byte order, nesting at most 64
// deep, nothing but whitespace around the value): the parse must decide
// then, as the keys of a parse come out sorted and an invalid text is
// previewed as text. Reads the whole text, copies at most what it shows.
std::optional<std::string> text_preview(std::string_view text, std::size_t reach);

}  // namespace qel::telemetry
