/*
 * Reads the registry topology checkpoint and decides whether its candidate relay URLs may be used
 * now. Each read takes the file's status, reuses the cached parse if the file's identity is
 * unchanged or parses it again, and then judges freshness against the caller's clock. Age is left
 * out of the cached part, so an unchanged file can still go stale between two calls. The mutex
 * guards only the cache and is not held during file access.
 */
#include "relay/topology_checkpoint.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "json_input/bounded_json.h"
#include "telemetry/mutex_lock.h"

namespace qel::relay {
namespace {

using nlohmann::json;

constexpr const char* kSchema = "velmo.storage.relay-registry-topology.v1";
// How far ahead of this node's clock the verification time may lie and still be accepted.
constexpr std::int64_t kMaxClockSkewSeconds = 300;

const char* const kUnreadable = "Relay topology checkpoint is unreadable";
const char* const kInvalid = "Relay topology checkpoint is invalid";
const char* const kUnverifiable = "Relay topology checkpoint is stale or unverifiable";
const char* const kBadCandidates = "Relay topology candidates are invalid";
const char* const kEmpty = "active Relay topology is empty";

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Only lower-case hexadecimal passes; the same digits in upper case are refused.
bool is_snapshot_hash(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "verified_at_unix" as whole seconds, the fraction dropped; nullopt when
// it is not a number. Values beyond 64 bits saturate (and then fail the
// freshness test).
std::optional<std::int64_t> seconds_of(const json& value) {
  if (value.is_number_integer() && value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Zero fails the test for a positive time in read(), so NaN ends as unverifiable.
    if (std::isnan(d)) return 0;
    // The bound lies just under the 64-bit maximum of about 9.223e18, because converting a double
    // outside the integer's range is undefined.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// "https://", a host of at least one character that is neither "/" nor
// white space, then nothing or "/" and a rest without line breaks. Checked
// by hand: a regular expression recurses once per character and a long
// candidate would overflow the stack.
bool is_https_url(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::size_t host_end = std::min(url.find('/', kScheme.size()), url.size());
  if (host_end == kScheme.size()) return false;
  for (std::size_t i = kScheme.size(); i < host_end; ++i) {
    const char c = url[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  for (std::size_t i = host_end; i < url.size(); ++i) {
    if (url[i] == '\n' || url[i] == '\r') return false;
  }
  return true;
}

std::vector<std::string> accepted_candidates(const json& candidates) {
  std::vector<std::string> urls;
  for (const auto& element : candidates) {
    if (!element.is_object()) continue;
    const auto url_member = element.find("url");
    if (url_member == element.end() || !url_member->is_string()) continue;
    std::string url = *url_member;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!is_https_url(url)) continue;
    if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
    urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace

TopologyFileOps::TopologyFileOps() : read_file(read_whole_file) {}

TopologyCheckpoint::TopologyCheckpoint(std::string path, std::uint32_t max_age_seconds,
                                       TopologyFileOps ops)
    : path_(std::move(path)), max_age_seconds_(max_age_seconds), ops_(std::move(ops)) {}

TopologyCheckpoint::Parsed TopologyCheckpoint::parse(const std::string& text) {
  Parsed parsed;
  // One JSON value is read; whatever follows it is ignored, which the
  // strict parse would refuse.
  const json document = json_input::parse_bounded_json(text, json_input::JsonTail::ignored);
  if (!document.is_object()) {
    parsed.error = kInvalid;
    return parsed;
  }
  // A missing member gets a default of the right type that fails later: an empty hash is not
  // verifiable and time 0 is not fresh. A member present with the wrong type, null included, is
  // refused just below.
  const json schema = document.value("schema", json(""));
  const json hash = document.value("registry_snapshot_hash", json(""));
  const auto verified_at = seconds_of(document.value("verified_at_unix", json(0)));
  if (!schema.is_string() || !hash.is_string() || !verified_at) {
    parsed.error = kUnverifiable;
    return parsed;
  }
  parsed.verifiable = schema.get<std::string>() == kSchema && is_snapshot_hash(hash);
  parsed.verified_at = *verified_at;

  const json candidates = document.value("candidates", json::array());
  if (!candidates.is_array()) {
    // Kept apart from the general error so that read() can report a stale checkpoint before it
    // reports bad candidates.
    parsed.candidates_error = kBadCandidates;
    return parsed;
  }
  parsed.candidates = accepted_candidates(candidates);
  parsed.key = hash.get<std::string>();
  for (const auto& url : parsed.candidates) parsed.key += "|" + url;
  return parsed;
}

TopologyReading TopologyCheckpoint::read(std::int64_t now_unix) {
  TopologyReading reading;
  struct stat status {};
  if (ops_.stat(path_.c_str(), &status) != 0) return reading;  // absent: not in force
  reading.present = true;

  // Taken before the content is read. If the file is replaced in between, the new content is
  // cached under the old identity, and the next call sees a different one and parses again.
  const Identity identity{status.st_dev, status.st_ino, status.st_size,
                          status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
                          status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec};
  Parsed parsed;
  bool cached = false;
  {
    // Two threads that both miss may each parse the file; the later one to store simply overwrites
    // the cache.
    telemetry::MutexLock lock(mutex_);
    if (cached_identity_ && *cached_identity_ == identity) {
      parsed = cached_;
      cached = true;
    }
  }
  if (!cached) {
    const auto text = ops_.read_file(path_);
    if (!text) {
      // A failed read is not cached, so the next call tries again even if the file's status has
      // not changed. A parse that ends in an error is cached like a good one.
      reading.error = kUnreadable;
      return reading;
    }
    parsed = parse(*text);
    telemetry::MutexLock lock(mutex_);
    cached_identity_ = identity;
    cached_ = parsed;
  }

  if (!parsed.error.empty()) {
    reading.error = parsed.error;
    return reading;
  }
  // With a maximum age of 900 and now at 10000, times from 9100 to 10300 pass. The test for a
  // positive time comes first, which also keeps a saturated INT64_MIN out of the subtraction.
  const bool fresh = parsed.verifiable && parsed.verified_at > 0 &&
                     parsed.verified_at <= now_unix + kMaxClockSkewSeconds &&
                     now_unix - parsed.verified_at <= static_cast<std::int64_t>(max_age_seconds_);
  if (!fresh) {
    reading.error = kUnverifiable;
  } else if (!parsed.candidates_error.empty()) {
    reading.error = parsed.candidates_error;
  } else if (parsed.candidates.empty()) {
    reading.error = kEmpty;
  } else {
    // Moving is fine because parsed is this call's own copy, not the cached one.
    reading.candidates = std::move(parsed.candidates);
    reading.key = std::move(parsed.key);
  }
  return reading;
}

}  // namespace qel::relay
