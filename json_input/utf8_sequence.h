#pragma once

#include <cstddef>
#include <string_view>

namespace qel::json_input {

// The byte length of the well-formed UTF-8 character that starts at
// text[pos], or 0 when none does there. Strict RFC 3629: no overlong forms,
// no encoded surrogates, nothing above U+10FFFF, no cut-off sequence; every
// ASCII byte, control characters included, is a character of length 1.
// pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

}  // namespace qel::json_input
