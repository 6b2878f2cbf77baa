#include "json_input/bounded_json.h"

#include "json_input/utf8_sequence.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qel::json_input {
namespace {

using nlohmann::json;

json refused_json() { return json(json::value_t::discarded); }

using PlainString = JsonScan::PlainString;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes of `word` is a quote, a backslash, a
// control character or not ASCII: the bytes a plain string cannot hold.
constexpr std::uint64_t non_plain_bytes(std::uint64_t word) {
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t quote = zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_byte(word ^ (kOnes * '\\'));
  const std::uint64_t control_or_high = ((word - kOnes * 0x20) & ~word) | word;
  return quote | backslash | (control_or_high & kHighBits);
}

// From just after an opening quote: the position just after the closing one
// (text.size() when there is none) and whether every character in between
// is printable ASCII with no escape. An escape's next character never ends
// the string. Runs of ordinary characters are passed eight at a time.
std::pair<std::size_t, bool> skip_string(std::string_view text, std::size_t pos) {
  bool plain = true;
  const std::size_t size = text.size();
  while (true) {
    while (pos + sizeof(std::uint64_t) <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (non_plain_bytes(word) != 0) break;
      pos += sizeof word;
    }
    if (pos >= size) return {size, false};
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') return {pos + 1, plain};
    if (c == '\\') {
      plain = false;
      pos += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x80) plain = false;
    ++pos;
  }
}

bool ends_token(char c) {
  // The library's lexer ends its input at a NUL byte: a token ends there too,
  // so a NUL after a top-level literal or number counts as what follows it.
  switch (c) {
    case ' ': case '\n': case '\r': case '\t': case ',': case ':': case '"':
    case '[': case ']': case '{': case '}': case '\0':
      return true;
    default:
      return false;
  }
}

// From the start of a token that is not a string (a number, a literal, or
// what is none): the position just after it.
std::size_t skip_scalar(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !ends_token(text[pos])) ++pos;
  return pos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" at `pos`, or -1 when there is none.
long escaped_unit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Whether the lexer takes the string whose characters run from `begin` to
// `end` (the closing quote's position): escapes it knows (a high surrogate
// followed by an escaped low one, no low one alone), no control character,
// well-formed UTF-8.
bool well_formed_string(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t pos = begin;
  while (pos < end) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(0, end), pos);
      if (length == 0) return false;
      pos += length;
      continue;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (pos + 1 >= end) return false;
    const char escape = text[pos + 1];
    if (escape != 'u') {
      if (std::strchr("\"\\/bfnrt", escape) == nullptr || escape == '\0') return false;
      pos += 2;
      continue;
    }
    const long unit = escaped_unit(text.substr(0, end), pos);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    pos += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escaped_unit(text.substr(0, end), pos);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      pos += 6;
    }
  }
  return true;
}

// Depth, values, long plain strings and long lexed tokens in one pass; long
// numbers and long strings the lexer would refuse are refused here, before
// it copies them. Brackets inside
// strings do not count, and the scan ends where the first array or object
// closes: the parser builds nothing after it. It does not validate: up to
// the first character the parser refuses, both read the same strings and
// brackets, so the parser never builds a value deeper than the depth seen
// here, nor more values than counted, and its n-th string is the scan's
// n-th. After a first value that is a scalar the brackets that follow still
// count, which can only refuse a text.
// A value is counted where it starts: an array's or object's first one
// right after its opening bracket, every other one at the comma before it
// (a member's key and value count once).
// The library skips a UTF-8 byte order mark before the value.
std::size_t after_byte_order_mark(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

JsonScan outline(std::string_view text, std::size_t depth_limit, std::size_t max_values) {
  JsonScan found;
  std::size_t depth = 0;
  std::size_t ordinal = 0;
  std::size_t pos = 0;
  bool opened = false;  // an array or object just opened: what follows is its first value
  const auto count = [&] {
    if (++found.values <= max_values) return true;
    found.refusal = "more JSON values than any request holds (limit " +
                    std::to_string(max_values) + ")";
    return false;
  };
  if (!count()) return found;  // the outer value
  // A string from its opening quote at `at` to `end`, past its closing one.
  const auto lexed_string = [&](std::size_t at, std::size_t end, bool plain) {
    if (end - at < kPlainStringCopyMin || (plain && end - at - 2 >= kPlainStringCopyMin)) return true;
    found.lexed_chars += end - at;
    // No closing quote: the lexer reads to the end and refuses it.
    found.strings_well_formed = end <= text.size() && end - at >= 2 && text[end - 1] == '"' &&
                                well_formed_string(text, at + 1, end - 1);
    return found.strings_well_formed;
  };
  // A token that is not a string from `at` to `end`.
  const auto scalar = [&](std::size_t at, std::size_t end) {
    const bool number = text[at] == '-' || (text[at] >= '0' && text[at] <= '9');
    if (!number || end - at <= kMaxNumberChars) return true;
    found.refusal = "a number longer than any request holds (limit " +
                    std::to_string(kMaxNumberChars) + " characters)";
    return false;
  };
  // What follows the first value is only looked at for whether it is there:
  // a parse that ignores it must not be refused for it.
  const auto first_value_ends = [&](std::size_t end) {
    found.trailing = text.find_first_not_of(" \t\n\r", end) != std::string_view::npos;
  };
  pos = after_byte_order_mark(text);
  while (pos < text.size()) {
    const char c = text[pos];
    if (opened && c != ']' && c != '}' && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      opened = false;
      if (!count()) return found;
    }
    switch (c) {
      case '"': {
        const auto [end, plain] = skip_string(text, pos + 1);
        // A plain string has its closing quote: end - pos counts both quotes.
        if (plain && end - pos - 2 >= kPlainStringCopyMin) {
          found.plain_strings.push_back({ordinal, pos + 1, end - pos - 2});
        } else if (!lexed_string(pos, end, plain)) {
          return found;
        }
        ++ordinal;
        pos = end;
        if (depth == 0) {
          first_value_ends(end);
          return found;
        }
        continue;
      }
      case '[':
      case '{':
        if (++depth > depth_limit) {
          found.within_depth = false;
          return found;
        }
        opened = true;
        break;
      case ']':
      case '}':
        opened = false;
        if (depth == 0 || --depth == 0) {  // depth 0: malformed, refused later
          first_value_ends(pos + 1);
          return found;
        }
        break;
      case ',':
        if (!count()) return found;
        break;
      case ' ': case '\n': case '\r': case '\t': case ':':
        break;
      default: {
        const std::size_t end = std::max(skip_scalar(text, pos), pos + 1);
        if (!scalar(pos, end)) return found;
        pos = end;
        if (depth == 0) {
          first_value_ends(end);
          return found;
        }
        continue;
      }
    }
    ++pos;
  }
  return found;
}

// The text with the characters of its plain strings taken out, the quotes
// left: the library reads each as "" and the builder puts the real one in.
std::string without_plain_strings(std::string_view text,
                                  const std::vector<PlainString>& strings) {
  std::string rest;
  std::size_t taken = 0;
  for (const auto& s : strings) taken += s.length;
  rest.reserve(text.size() - taken);
  std::size_t from = 0;
  for (const auto& s : strings) {
    rest.append(text.substr(from, s.begin - from));
    from = s.begin + s.length;
  }
  rest.append(text.substr(from));
  return rest;
}

// Builds the value as the library's own builder does (the last of repeated
// keys wins), taking the n-th string token from the original text when the
// outline copied it out.
class SplicingBuilder {
 public:
  // Plain string values longer than `longest` are cut to it (keys never).
  SplicingBuilder(json& root, std::string_view text, const std::vector<PlainString>& strings,
                  std::size_t longest = std::string_view::npos)
      : root_(root), text_(text), strings_(strings), longest_(longest) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(take_string(value, longest_)); }
  bool binary(json::binary_t& value) { return put(std::move(value)); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& value) {
    element_ = &(*stack_.back())[take_string(value)];
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    errored_ = true;
    return false;
  }
  bool errored() const { return errored_; }

 private:
  json::string_t take_string(json::string_t& token,
                              std::size_t longest = std::string_view::npos) {
    const std::size_t ordinal = next_ordinal_++;
    if (next_plain_ < strings_.size() && strings_[next_plain_].ordinal == ordinal) {
      const PlainString& s = strings_[next_plain_++];
      return json::string_t(text_.substr(s.begin, std::min(s.length, longest)));
    }
    // The lexer clears its buffer before each token: taking it is allowed.
    if (token.size() > longest) token.resize(longest);
    return std::move(token);
  }

  template <class Value>
  json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<json::array_t&>();
      array.emplace_back(std::forward<Value>(value));
      return &array.back();
    }
    *element_ = json(std::forward<Value>(value));
    return element_;
  }
  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(json::value_t type) {
    stack_.push_back(place(type));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const std::string_view text_;
  const std::vector<PlainString>& strings_;
  const std::size_t longest_;
  std::vector<json*> stack_;
  json* element_ = nullptr;
  std::size_t next_ordinal_ = 0;
  std::size_t next_plain_ = 0;
  bool errored_ = false;
};

// The library's parse with its own builder, after the depth was checked.
json parse_checked_text(std::string_view text, JsonTail tail) {
  if (tail == JsonTail::whitespace_only) {
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  }
  // The handler the library's own parse() builds values with; sax_parse is
  // its only entry that stops after the first value without throwing.
  json value;
  nlohmann::detail::json_sax_dom_parser<json> builder(value, /*allow_exceptions=*/false);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                                  json::input_format_t::json, /*strict=*/false);
  if (!ok || builder.is_errored()) return refused_json();
  return value;
}

// The bracket scan of the reference parse, kept apart from outline() so the
// two can be checked against each other.
bool reference_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = after_byte_order_mark(text); i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;  // the first value was a string
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (depth == 0 && c != '[' && c != '{' && c != ' ' && c != '\t' && c != '\n' &&
               c != '\r') {
      return true;  // the first value is a scalar (or not JSON at all)
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) return true;
    }
  }
  return true;
}

json parse_spliced(std::string_view text, const JsonScan& found, JsonTail tail,
                   std::size_t longest_string) {
  // The library refuses whatever follows the value, once its lexer has read
  // it: a long token there would cost as much as one inside.
  if (found.refused() || (found.trailing && tail == JsonTail::whitespace_only)) {
    return refused_json();
  }
  if (found.plain_strings.empty() && longest_string == std::string_view::npos) {
    return parse_checked_text(text, tail);
  }
  const std::string rest = without_plain_strings(text, found.plain_strings);
  json value;
  SplicingBuilder builder(value, text, found.plain_strings, longest_string);
  const bool ok = json::sax_parse(rest.begin(), rest.end(), &builder, json::input_format_t::json,
                                  /*strict=*/tail == JsonTail::whitespace_only);
  if (!ok || builder.errored()) return refused_json();
  return value;
}

}  // namespace

JsonScan scan_json(std::string_view text, std::size_t max_values) {
  return outline(text, kMaxJsonDepth, max_values);
}

json parse_scanned_json(std::string_view text, const JsonScan& scan, JsonTail tail) {
  return parse_spliced(text, scan, tail, std::string_view::npos);
}

json parse_bounded_json(std::string_view text, JsonTail tail) {
  return parse_scanned_json(text, scan_json(text), tail);
}

json parse_bounded_json_preview(std::string_view text, std::size_t longest_string) {
  return parse_spliced(text, scan_json(text), JsonTail::whitespace_only, longest_string);
}

json parse_bounded_json_reference(std::string_view text, JsonTail tail) {
  if (!reference_nesting_within(text, kMaxJsonDepth)) return refused_json();
  // The library's lexer takes a NUL byte for the end of the text, so it
  // would read a document followed by a NUL and anything as whole. JSON
  // allows a NUL nowhere.
  if (tail == JsonTail::whitespace_only && text.find('\0') != std::string_view::npos) {
    return refused_json();
  }
  return parse_checked_text(text, tail);
}

}  // namespace qel::json_input
