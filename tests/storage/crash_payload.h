#pragma once

// Payloads of the kill -9 test: a body starts with its tag and a "|", then
// filler derived from the tag, so a body found on disk can be rebuilt from
// its own first bytes and compared in full.

#include <cstdint>
#include <string>

#include "storage/storage_records.h"

namespace qel::storage::test {

inline Bytes crash_payload(const std::string& tag) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : tag) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::size_t length = tag.size() + 1 + static_cast<std::size_t>(h % 60000);
  Bytes body(tag.begin(), tag.end());
  body.push_back('|');
  while (body.size() < length) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    body.push_back(static_cast<std::uint8_t>('a' + (h >> 59)));
  }
  return body;
}

inline std::string crash_payload_tag(const Bytes& body) {
  std::string tag;
  for (std::uint8_t b : body) {
    if (b == '|') return tag;
    tag.push_back(static_cast<char>(b));
  }
  return {};
}

}  // namespace qel::storage::test
