#pragma once

// What a build says of itself in "/version" and the start-up banner.

#include <string>

namespace qel::protocol {

struct BuildStamp {
  std::string version = "0.6.08.160417";
  // The source revision, 8 hexadecimal digits; "unknown" outside a git
  // checkout.
  std::string revision = "unknown";
  // When the build ran, ISO 8601 with its UTC offset; "unknown" unstamped.
  std::string time = "unknown";
};

// This build's stamp. Defined by a source the build generates anew at
// each build (cmake/build_stamp.cmake), linked into the node's binary
// only: libraries and tests take a BuildStamp as a value instead. Pure;
// any thread.
BuildStamp current_build_stamp();

}  // namespace qel::protocol
