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

// What the library's lexer holds for each character of a long string it
// reads one character at a time (one with escapes or non-ASCII
// characters): its token buffer and the copy kept for error messages, each
// grown by doubling. Measured at 2.5 times a 16 MiB string's length.
inline constexpr std::size_t kLexedCharBytes = 3;

// The longest number any reader takes. The lexer keeps a number's every
// character, and a longer one (a message of digits) would cost seven
// times its length and seconds to refuse: such a text is refused unbuilt.
inline constexpr std::size_t kMaxNumberChars = 1000;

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
  // False when a long string the lexer would read a character at a time is
  // not one it takes (a bad escape, a control character, bytes that are
  // not UTF-8, no closing quote): the text is refused as not JSON without
  // the lexer's copies of it.
  bool strings_well_formed = true;
  // Every array element and object member, and the outer value; once past
  // the limit the scan stops counting.
  std::size_t values = 0;
  // Why the text is refused unbuilt ("" when it is not): its values past
  // the limit asked for, a number past kMaxNumberChars. A text too deep,
  // or with a long string that is not well formed, is refused as not JSON.
  std::string refusal;
  std::vector<PlainString> plain_strings;
  // Characters of the long strings the lexer reads one at a time.
  std::size_t lexed_chars = 0;
  // Something other than whitespace follows the first value.
  bool trailing = false;

  bool refused() const { return !within_depth || !strings_well_formed || !refusal.empty(); }
  // What a parse of the text builds or holds while it runs, beside its
  // strings' characters.
  std::size_t built_bytes() const {
    return refused() ? 0 : values * kParsedValueBytes + lexed_chars * kLexedCharBytes;
  }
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
