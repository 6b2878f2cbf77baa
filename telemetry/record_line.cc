/*
 * Writes JSON text straight into a string: free functions append one escaped string or one number,
 * and RecordLine joins fields into an object. Each field method calls open_field for the brace or
 * comma, the key and the colon, then appends its value to line_. take() closes the object and
 * empties line_, so the next field begins a new one. Nothing here sorts or compares keys, so their
 * order and uniqueness rest with the caller.
 */
#include "telemetry/record_line.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json_input/utf8_sequence.h"

namespace qel::telemetry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape the serialiser writes for an ASCII byte, or nullptr when the
// byte is written as it is.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters (-9223372036854775808 with its sign), so the
  // conversion cannot run out of room.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(result.ptr - digits.data()));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain_from = 0;
  std::size_t pos = 0;
  // Bytes that need no change are copied in runs: plain_from marks where the uncopied run begins.
  // For a"b, the quote at pos 1 appends a, then its escape, and sets plain_from to 2; the append
  // after the loop brings b.
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = json_input::utf8_sequence_length(text, pos);
      if (length == 0) {
        // Ill-formed UTF-8 is rare here: the library's own replacement
        // rules then write the whole string.
        out.resize(start);
        // The dump writes its own quotes and starts from the text's first byte, hence the cut back
        // to start before it.
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      pos += length;
      continue;
    }
    out.append(text.data() + plain_from, pos - plain_from);
    if (const char* escape = short_escape(c)) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
    plain_from = ++pos;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

void append_json_number(std::string& out, double value) {
  // JSON has no form for NaN or infinity, and the library's to_chars takes finite values only.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The serialiser's own shortest form, so a line reads as it did when the
  // record was a JSON value.
  std::array<char, 64> digits{};
  const char* end =
      nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_json_number(std::string& out, std::int64_t value) { append_integer(out, value); }

void append_json_number(std::string& out, std::uint64_t value) { append_integer(out, value); }

void RecordLine::open_field(std::string_view key) {
  line_ += line_.empty() ? '{' : ',';
  line_ += '"';
  line_ += key;
  line_ += "\":";
}

RecordLine& RecordLine::text(std::string_view key, std::string_view value) {
  open_field(key);
  append_json_string(line_, value);
  return *this;
}

RecordLine& RecordLine::integer(std::string_view key, std::int64_t value) {
  open_field(key);
  append_json_number(line_, value);
  return *this;
}

RecordLine& RecordLine::count(std::string_view key, std::uint64_t value) {
  open_field(key);
  append_json_number(line_, value);
  return *this;
}

RecordLine& RecordLine::number(std::string_view key, double value) {
  open_field(key);
  append_json_number(line_, value);
  return *this;
}

RecordLine& RecordLine::boolean(std::string_view key, bool value) {
  open_field(key);
  line_ += value ? "true" : "false";
  return *this;
}

RecordLine& RecordLine::null(std::string_view key) {
  open_field(key);
  line_ += "null";
  return *this;
}

RecordLine& RecordLine::raw(std::string_view key, std::string_view json) {
  open_field(key);
  line_ += json;
  return *this;
}

std::string RecordLine::take() {
  // A record without fields has no opening brace yet; this makes it {}.
  if (line_.empty()) line_ = "{";
  line_ += '}';
  std::string line = std::move(line_);
  // A moved-from string has unspecified content, and open_field relies on an empty line_ to write
  // the brace.
  line_.clear();
  return line;
}

}  // namespace qel::telemetry
