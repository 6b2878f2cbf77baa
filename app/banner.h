#pragma once

// The start-up banner on standard output.

#include <cstdint>
#include <ostream>

#include "app/config.h"
#include "protocol/build_stamp.h"

namespace qel::app {

// The box with the server and protocol versions, the build's revision and
// time, then one line per setting (endpoints, relay URLs, thread counts,
// slot, directories), an empty line and a flush. The "Relay console" line
// appears only when a console URL is set. `io_threads` is the count the
// node runs with.
void print_banner(std::ostream& out, const Config& config, std::uint32_t io_threads,
                  const protocol::BuildStamp& build);

}  // namespace qel::app
