/*
 * Builds the list of fallback relay URLs by comparing each entry, without its trailing slashes,
 * with the primary URL and with the entries already kept.
 */
#include "app/config_relay_urls.h"

#include <algorithm>

#include "app/config_sections.h"

namespace qel {

std::string trim_trailing_slashes(const std::string& url) {
  std::string out = url;
  while (out.size() > 8 && out.back() == '/') out.pop_back();
  return out;
}

bool same_url(const std::string& trimmed, const std::string& other) {
  return trimmed == trim_trailing_slashes(other);
}

void parse_relay_candidates(const YAML::Node& node, RelayConfig& relay) {
  relay.relay_candidates.clear();
  if (!is_yaml_sequence(node)) return;
  const std::string primary = trim_trailing_slashes(relay.url);
  for (const auto& item : node) {
    // The key is tested before the conversion because as<std::string>() throws on a missing one.
    if (!is_yaml_mapping(item) || !item["url"].IsDefined()) continue;
    const std::string url = item["url"].as<std::string>();
    const std::string trimmed = trim_trailing_slashes(url);
    if (trimmed.empty() || trimmed == primary) continue;
    const bool listed = std::any_of(
        relay.relay_candidates.begin(), relay.relay_candidates.end(),
        [&](const std::string& known) { return same_url(trimmed, known); });
    // The text is stored untrimmed, which is why same_url() trims the known entry at each
    // comparison. Of two entries that differ only in a final slash, the first stays as written.
    if (!listed) relay.relay_candidates.push_back(url);
  }
}

}  // namespace qel
