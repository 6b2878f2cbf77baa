#pragma once

// Relay URL comparison and the list of fallback relay URLs.

#include <string>

#include <yaml-cpp/yaml.h>

#include "app/config.h"

namespace qel {

// Drops trailing '/' while the text is longer than 8 characters, so a scheme
// prefix such as "https://" is never cut.
std::string trim_trailing_slashes(const std::string& url);

// True when `trimmed` equals trim_trailing_slashes(other), byte for byte.
bool same_url(const std::string& trimmed, const std::string& other);

// Replaces relay.relay_candidates from the top-level "relay_candidates" node,
// which uses relay.url (environment already applied) as the primary. Items
// that are mappings with a defined "url" are kept as written unless, trimmed,
// the URL is empty, equals the primary or equals an earlier candidate. A node
// that is not a sequence gives an empty list. A "url" holding a sequence or
// mapping throws the YAML library's conversion error.
void parse_relay_candidates(const YAML::Node& node, RelayConfig& relay);

}  // namespace qel
