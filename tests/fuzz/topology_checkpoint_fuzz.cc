// Any bytes as the relay registry topology checkpoint. Read through the
// checkpoint reader with its file hooks, as the relay client reads it; a
// second read of the unchanged file (served from the cache) must give the
// same answer, and a usable checkpoint must name only https candidates,
// each once, with the key built from them.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "relay/topology_checkpoint.h"

namespace {

constexpr std::int64_t kNow = 1800000000;

bool same(const qel::relay::TopologyReading& a, const qel::relay::TopologyReading& b) {
  return a.present == b.present && a.error == b.error && a.candidates == b.candidates &&
         a.key == b.key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::relay;
  const std::string text(reinterpret_cast<const char*>(data), size);
  int reads = 0;
  TopologyFileOps ops;
  ops.stat = [size](const char*, struct stat* status) {
    *status = {};
    status->st_size = static_cast<off_t>(size);
    status->st_mtim.tv_sec = kNow;
    return 0;
  };
  ops.read_file = [&](const std::string&) -> std::optional<std::string> {
    ++reads;
    return text;
  };
  TopologyCheckpoint checkpoint("topology.json", 900, ops);
  const TopologyReading first = checkpoint.read(kNow);
  const TopologyReading second = checkpoint.read(kNow);
  if (reads != 1 || !first.present || !same(first, second)) std::abort();
  if (first.error.empty() == first.candidates.empty()) std::abort();
  std::string key_tail;
  for (std::size_t i = 0; i < first.candidates.size(); ++i) {
    const std::string& url = first.candidates[i];
    if (url.rfind("https://", 0) != 0 || url.back() == '/') std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      if (first.candidates[j] == url) std::abort();
    }
    key_tail += "|" + url;
  }
  if (!first.candidates.empty() &&
      (first.key.size() != 64 + key_tail.size() || first.key.compare(64, std::string::npos, key_tail) != 0)) {
    std::abort();
  }
  return 0;
}
