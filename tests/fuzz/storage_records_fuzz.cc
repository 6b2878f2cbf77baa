// Any bytes as one record file of the store: a block's ".manifest", a commit
// record under sync/commits or an outbox record under sync/outbox (an outbox
// record is a commit record with bookkeeping members). The file is read as
// the store reads it (read_json_object_file), then as a manifest and as a
// commit record. A record that reads must write back and read again to the
// same value: a manifest through manifest_to_json, a commit through both the
// commit and the outbox record forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

const std::string* g_dir = nullptr;  // the scratch directory



// Stored text goes through the same strict writer the store uses; a record
// read from a file always serialises.
nlohmann::json rewritten(const nlohmann::json& value) {
  return nlohmann::json::parse(value.dump());
}

void check_manifest(const nlohmann::json& object) {
  using namespace qel::storage;
  const auto manifest = manifest_from_json(object, "0000000000000001");
  if (!manifest) return;
  auto again = manifest_from_json(rewritten(manifest_to_json(*manifest)), "other");
  if (!again) std::abort();
  // An "append_entries" array sets the count even when it holds no object,
  // while a legacy "entry_count" stands in for a zero count when the array
  // is absent, which is how an empty list is written: that one pair of
  // fields may change; everything else must survive.
  if (manifest->append_entries.empty() && manifest->entries_count == 0 && manifest->entry_count) {
    again->entries_count = 0;
  }
  if (!(*again == *manifest)) std::abort();
  (void)manifest_listing_json(*manifest).dump();
}

void check_commit(const nlohmann::json& object) {
  using namespace qel::storage;
  const auto commit = commit_from_json(object);
  if (!commit) return;
  const auto again = commit_from_json(rewritten(commit_to_json(*commit)));
  if (!again || !(*again == *commit)) std::abort();
  const auto from_outbox = commit_from_json(rewritten(outbox_record_json(*commit)));
  if (!from_outbox || !(*from_outbox == *commit)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = &qel::fuzz::scratch_dir("records");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = *g_dir + "/record.json";
  qel::fuzz::write_file(path, qel::fuzz::as_text(data, size));
  const auto object = qel::storage::read_json_object_file(path);
  if (!object) return 0;
  if (!object->is_object()) std::abort();
  check_manifest(*object);
  check_commit(*object);
  return 0;
}
