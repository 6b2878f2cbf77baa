#include "protocol/base64.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "protocol/huge_pages.h"

namespace qel::protocol {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Class of each byte: 0..63 for the alphabet, else one of these.
constexpr std::int8_t kSpace = -1;
constexpr std::int8_t kPad = -2;
constexpr std::int8_t kOther = -3;

constexpr std::array<std::int8_t, 256> make_class_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kOther;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (const char c : {' ', '\t', '\n', '\r', '\f', '\v'}) {
    table[static_cast<std::uint8_t>(c)] = kSpace;
  }
  table['='] = kPad;
  return table;
}

constexpr auto kClass = make_class_table();

// The value of an alphabet byte at each place of a group of four, already
// shifted there, so a group is four lookups or-ed; kNotAlphabet marks every
// other byte.
constexpr std::uint32_t kNotAlphabet = 0x80000000u;

constexpr std::array<std::array<std::uint32_t, 256>, 4> make_group_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (auto& entry : tables[place]) entry = kNotAlphabet;
    for (std::uint32_t i = 0; i < 64; ++i) {
      tables[place][static_cast<std::uint8_t>(kAlphabet[i])] = i << (18 - 6 * place);
    }
  }
  return tables;
}

constexpr auto kGroup = make_group_tables();

// The two characters of every 12 bits: a group of three bytes is two
// lookups and one 4-byte store.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 0x3F]};
  return table;
}

constexpr auto kPairs = make_pair_table();

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t length) {
  std::string out((length + 2) / 3 * 4, '=');
  base64_encode_to(data, length, out.data());
  return out;
}

void base64_encode_to(const std::uint8_t* data, std::size_t length, char* out) {
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3, o += 4) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    char quad[4];
    std::memcpy(quad, kPairs[group >> 12].data(), 2);
    std::memcpy(quad + 2, kPairs[group & 0xFFF].data(), 2);
    std::memcpy(out + o, quad, 4);
  }
  const std::size_t rest = length - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out[o++] = kAlphabet[(group >> 18) & 0x3F];
    out[o++] = kAlphabet[(group >> 12) & 0x3F];
    out[o++] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
}

std::string base64_encode(const std::vector<std::uint8_t>& data) {
  return base64_encode(data.data(), data.size());
}

Base64Decoded base64_decode(std::string_view text) {
  Base64Decoded result;
  // Sized once for the most the text can yield (3 bytes per 4 characters),
  // written through a pointer, trimmed at the end.
  std::vector<std::uint8_t>& out = result.bytes;
  resize_large(out, text.size() / 4 * 3 + (text.size() % 4) * 3 / 4);
  std::uint8_t* next = out.data();
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::uint32_t accumulator = 0;
  std::size_t group = 0;        // alphabet characters of the group being read
  std::size_t padding = 0;      // "=" read; once any, the text is at its end
  std::size_t last_symbol = 0;  // offset of the last alphabet character
  const auto refuse = [&](Base64Fault fault, std::size_t offset) {
    result.fault = fault;
    result.offset = offset;
    std::vector<std::uint8_t>().swap(out);
    return std::move(result);
  };
  while (pos < size) {
    // Between groups, whole groups of four alphabet characters go at once;
    // the first group holding anything else goes one by one below.
    if (group == 0 && padding == 0) {
      while (pos + 4 <= size) {
        const std::uint32_t quad = kGroup[0][in[pos]] | kGroup[1][in[pos + 1]] |
                                   kGroup[2][in[pos + 2]] | kGroup[3][in[pos + 3]];
        if ((quad & kNotAlphabet) != 0) break;
        next[0] = static_cast<std::uint8_t>(quad >> 16);
        next[1] = static_cast<std::uint8_t>(quad >> 8);
        next[2] = static_cast<std::uint8_t>(quad);
        next += 3;
        pos += 4;
      }
      if (pos == size) break;
    }
    const std::size_t at = pos;
    const std::int8_t value = kClass[in[pos++]];
    if (value >= 0) {
      if (padding != 0) return refuse(Base64Fault::after_padding, at);
      accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
      last_symbol = at;
      // The second, third and fourth characters each complete a byte.
      if (++group >= 2) *next++ = static_cast<std::uint8_t>(accumulator >> ((4 - group) * 2));
      if (group == 4) group = 0;
    } else if (value == kPad) {
      if (group < 2 || padding >= 4 - group) return refuse(Base64Fault::misplaced_padding, at);
      ++padding;
    } else if (value != kSpace) {
      return refuse(Base64Fault::not_alphabet, at);
    }
  }
  if (padding != 0 && padding != 4 - group) return refuse(Base64Fault::short_padding, size);
  if (group == 1) return refuse(Base64Fault::lone_character, last_symbol);
  out.resize(static_cast<std::size_t>(next - out.data()));
  return result;
}

std::string base64_fault_reason(std::string_view field, std::string_view text,
                                const Base64Decoded& decoded) {
  std::string character;
  if (decoded.offset < text.size()) {
    const auto c = static_cast<unsigned char>(text[decoded.offset]);
    if (c > 0x20 && c < 0x7F) {
      character = std::string("'") + static_cast<char>(c) + "'";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      character = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
  }
  const std::string at = " at offset " + std::to_string(decoded.offset);
  std::string what;
  switch (decoded.fault) {
    case Base64Fault::none: return {};
    case Base64Fault::not_alphabet:
      what = character + at + " is outside the alphabet";
      break;
    case Base64Fault::misplaced_padding:
      what = character + at + " is not padding of the final group";
      break;
    case Base64Fault::after_padding:
      what = character + at + " follows the padding";
      break;
    case Base64Fault::short_padding:
      what = "the padding stops short" + at;
      break;
    case Base64Fault::lone_character:
      what = character + at + " is a final group of one character";
      break;
  }
  return std::string(field) + " is not standard base64: " + what;
}

bool base64_decodes_empty(std::string_view text) {
  int symbols = 0;
  for (const char c : text) {
    if (kClass[static_cast<std::uint8_t>(c)] >= 0 && ++symbols == 2) return false;
  }
  return true;
}

std::size_t base64_decoded_size(std::string_view text) {
  std::size_t symbols = 0;
  for (const char c : text) {
    if (kClass[static_cast<std::uint8_t>(c)] >= 0) ++symbols;
  }
  return symbols / 4 * 3 + symbols % 4 * 3 / 4;
}

}  // namespace qel::protocol
