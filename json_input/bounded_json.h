#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::json_input {

// The deepest nesting of arrays and objects any reader accepts. Real
// documents nest a few levels. The library parses without recursion but
// serialises, copies and compares recursively, so a value nested tens of
// thousands deep (a 120 KB message) would overflow a thread's stack the
// first time it is logged or echoed.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Strings at least this long with nothing to unescape or check (printable
// ASCII, no backslash) are copied whole into the value instead of going
// through the library's lexer one character at a time: a write's megabytes
// of base64 are one such string.
inline constexpr std::size_t kPlainStringCopyMin = 256;

// What may follow the JSON value in the text.
enum class JsonTail {
  whitespace_only,  // the text is one JSON document, as json::parse reads it
  ignored,          // the first value is read, the rest is not examined
};

// The one parse of JSON from outside the process (messages, relay answers,
// files): the value of `text` under the library's default rules (no
// comments, strict UTF-8, the last of repeated keys wins), or a discarded
// value (is_discarded()) when the text is not JSON or its arrays and objects
// nest deeper than kMaxJsonDepth. One scan of the text checks its depth and
// finds its long plain strings before anything is built; a too deep text is
// refused there. Never throws; any thread.
nlohmann::json parse_bounded_json(std::string_view text,
                                  JsonTail tail = JsonTail::whitespace_only);

// The value parse_bounded_json reads, except that every string value (never
// a key) longer than `longest_string` bytes is cut to that many, and long
// plain strings are never copied whole: for previews, which show only a
// string's head, of messages that may carry megabytes. A cut may end inside
// a UTF-8 character.
nlohmann::json parse_bounded_json_preview(std::string_view text, std::size_t longest_string);

// The same value read the plain way: a scan of the brackets, then every
// character through the library's own parser. The yardstick
// parse_bounded_json is tested and measured against; not for the node's
// own reads.
nlohmann::json parse_bounded_json_reference(std::string_view text,
                                            JsonTail tail = JsonTail::whitespace_only);

}  // namespace qel::json_input
