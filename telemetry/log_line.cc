/*
 * Turns text into one log line and hands it to a stream whole. Both stream writers go through
 * line_text, which escapes first and adds the newline afterwards. The only raw newline in the
 * output is therefore the one that ends the line.
 */
#include "telemetry/log_line.h"

#include <cstdint>

#include "json_input/utf8_sequence.h"

namespace qel::telemetry {
namespace {

void append_hex_escape(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

bool is_c1_control(std::string_view text, std::size_t pos, std::size_t length) {
  // U+0085 is C2 85 and matches, while U+00A0 is C2 A0 and does not. Testing length first keeps
  // pos + 1 in range.
  return length == 2 && static_cast<std::uint8_t>(text[pos]) == 0xC2 &&
         static_cast<std::uint8_t>(text[pos + 1]) < 0xA0;
}

std::string line_text(std::string_view line) {
  std::string text = log_escape(line);
  text += '\n';
  return text;
}

}  // namespace

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[pos++];
      continue;
    }
    // Length 0 means one byte to escape: ASCII reaching this point is a control byte or 0x7f, so a
    // newline becomes \x0a.
    const std::size_t length = byte < 0x80 ? 0 : json_input::utf8_sequence_length(text, pos);
    if (length == 0 || is_c1_control(text, pos, length)) {
      // A C1 character's two bytes are escaped one by one, as are bad bytes.
      const std::size_t escaped = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < escaped; ++i) {
        append_hex_escape(out, static_cast<std::uint8_t>(text[pos + i]));
      }
      pos += escaped;
      continue;
    }
    out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

void write_log_line(std::FILE* stream, std::string_view line) {
  const std::string text = line_text(line);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_stderr_line(std::string_view line) { write_log_line(stderr, line); }

void write_log_line(std::ostream& out, std::string_view line) {
  out << line_text(line) << std::flush;
}

}  // namespace qel::telemetry
