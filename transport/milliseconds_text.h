#pragma once

#include <chrono>
#include <string>

namespace qel::transport {

// A limit as the session's lines give it: whole milliseconds.
inline std::string milliseconds_text(std::chrono::steady_clock::duration duration) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace qel::transport
