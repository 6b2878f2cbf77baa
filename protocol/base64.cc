#include "protocol/base64.h"

#include <array>
#include <cstring>

#include "protocol/huge_pages.h"

namespace qel::protocol {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kStop = -2;

// Value of each byte: 0..63 for the alphabet, kStop for "=" and bytes of
// 0x80 or more, kSkip for everything else.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  table['='] = kStop;
  for (int i = 0x80; i < 256; ++i) table[i] = kStop;
  return table;
}

constexpr auto kDecode = make_decode_table();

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

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  // Sized once for the most the text can yield (3 bytes per 4 characters),
  // written through a pointer, trimmed at the end.
  std::vector<std::uint8_t> out;
  resize_large(out, text.size() / 4 * 3 + (text.size() % 4) * 3 / 4);
  std::uint8_t* next = out.data();
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  std::uint32_t accumulator = 0;
  int pending_bits = 0;
  while (pos < size) {
    // On a byte boundary, whole groups of four alphabet characters go at
    // once; the first group holding anything else goes one by one below.
    // Older bits left in the accumulator never reach a later byte.
    if (pending_bits == 0) {
      while (pos + 4 <= size) {
        const std::uint32_t group = kGroup[0][in[pos]] | kGroup[1][in[pos + 1]] |
                                    kGroup[2][in[pos + 2]] | kGroup[3][in[pos + 3]];
        if ((group & kNotAlphabet) != 0) break;
        next[0] = static_cast<std::uint8_t>(group >> 16);
        next[1] = static_cast<std::uint8_t>(group >> 8);
        next[2] = static_cast<std::uint8_t>(group);
        next += 3;
        pos += 4;
      }
      if (pos == size) break;
    }
    const std::int8_t value = kDecode[in[pos++]];
    if (value == kStop) break;
    if (value == kSkip) continue;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      *next++ = static_cast<std::uint8_t>(accumulator >> pending_bits);
    }
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

bool base64_decodes_empty(std::string_view text) {
  int symbols = 0;
  for (const char c : text) {
    const std::int8_t value = kDecode[static_cast<std::uint8_t>(c)];
    if (value == kStop) break;
    if (value != kSkip && ++symbols == 2) return false;
  }
  return true;
}

std::size_t base64_decoded_size(std::string_view text) {
  std::size_t symbols = 0;
  for (const char c : text) {
    const std::int8_t value = kDecode[static_cast<std::uint8_t>(c)];
    if (value == kStop) break;
    if (value != kSkip) ++symbols;
  }
  return symbols / 4 * 3 + symbols % 4 * 3 / 4;
}

}  // namespace qel::protocol
