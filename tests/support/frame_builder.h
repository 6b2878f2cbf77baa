#pragma once

// Builds binary chunk frames byte by byte for tests, well-formed or not (the
// node itself only encodes "QEL2").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

struct FrameBuilder {
  std::vector<std::uint8_t> bytes;

  // Raw bytes, e.g. the magic.
  FrameBuilder& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // A string field: its length byte, then its bytes.
  FrameBuilder& field(std::string_view s) {
    bytes.push_back(static_cast<std::uint8_t>(s.size()));
    return text(s);
  }
  // A big-endian number of `width` bytes (wider than 8: leading zeros).
  FrameBuilder& be(std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      bytes.push_back(shift < 64 ? static_cast<std::uint8_t>(value >> shift) : 0);
    }
    return *this;
  }
  FrameBuilder& data(std::size_t count, std::uint8_t fill = 0xAB) {
    bytes.insert(bytes.end(), count, fill);
    return *this;
  }
  std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

}  // namespace qel::test
