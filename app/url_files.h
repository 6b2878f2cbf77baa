#pragma once

// The relay URL files of the data directory, for local tools that want to
// know which relay this node talks to.

#include <string>

#include "app/config.h"

namespace qel::app {

// Writes relay.url, with no line end, to "<data_dir>/relay_url" and, when a
// console URL is set, relay.console_url to "<data_dir>/relay_console_url"
// (truncating each); without one, removes "<data_dir>/relay_console_url".
// A file that cannot be opened or removed is skipped silently.
void write_url_files(const RelayConfig& relay, const std::string& data_dir);

}  // namespace qel::app
