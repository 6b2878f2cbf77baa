#include "json_input/bounded_json.h"

namespace qel::json_input {
namespace {

// True when the brackets of `text` nest no deeper than `limit`. Brackets
// inside strings do not count, and the scan ends where the first array or
// object closes: the parser builds nothing after it. It does not validate:
// up to the first character the parser refuses, both read the same strings
// and brackets, so the parser never builds a value deeper than the depth
// seen here. After a first value that is a scalar the brackets that follow
// still count, which can only refuse a text, never admit one.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth == 0) return true;  // malformed: the parser refuses it
        if (--depth == 0) return true;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json refused() { return nlohmann::json(nlohmann::json::value_t::discarded); }

}  // namespace

nlohmann::json parse_bounded_json(std::string_view text, JsonTail tail) {
  if (!nesting_within(text, kMaxJsonDepth)) return refused();
  if (tail == JsonTail::whitespace_only) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  }
  // The handler the library's own parse() builds values with; sax_parse is
  // its only entry that stops after the first value without throwing.
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(value,
                                                              /*allow_exceptions=*/false);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  if (!ok || builder.is_errored()) return refused();
  return value;
}

}  // namespace qel::json_input
