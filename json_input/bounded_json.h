#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// What the library's tree takes for each value it builds (an array's
// element or an object's member), beside the characters of its strings:
// measured from 17 bytes (a number in an array) to 160 (an object as an
// object's member), an array's doubling included.
inline constexpr std::size_t kParsedValueBytes = 128;

// What one scan of a text finds before anything is built: how many values
// a parse would build, and whether it may be built at all.
struct JsonScan {
  // A string of the text copied whole into the value: the `ordinal`-th
  // string token of the text (keys counted), its characters between the
  // quotes.
  struct PlainString {
    std::size_t ordinal = 0;
    std::size_t begin = 0;
    std::size_t length = 0;
  };
  bool within_depth = true;
  // Every array element and object member, and the outer value; once past
  // the limit the scan stops counting.
  std::size_t values = 0;
  // Why the text is refused unbuilt ("" when it is not): its values past
  // the limit asked for. A text too deep is refused as not JSON.
  std::string refusal;
  std::vector<PlainString> plain_strings;

  bool refused() const { return !within_depth || !refusal.empty(); }
  // What a parse of the text builds beside its strings' characters.
  std::size_t built_bytes() const { return refused() ? 0 : values * kParsedValueBytes; }
};

// Scans `text` as parse_bounded_json does before it builds anything,
// counting its values and refusing it when they are more than `max_values`.
// Never throws; any thread.
JsonScan scan_json(std::string_view text, std::size_t max_values = std::string_view::npos);

// The value of `text` as parse_bounded_json reads it, from its `scan` (of
// this same text): discarded when the scan refused it.
nlohmann::json parse_scanned_json(std::string_view text, const JsonScan& scan,
                                  JsonTail tail = JsonTail::whitespace_only);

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
