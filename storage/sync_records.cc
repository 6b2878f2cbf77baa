/*
 * Turns commits, their payloads and their conflicts into files under the data directory, and reads
 * commit records back to tell which commits took effect. Writers of records and chunks check the
 * id, make the directory and then put the whole file in place; the conflicts log instead grows by
 * appending. Readers go through read_json_object, which keeps a missing file apart from one that
 * is there but yields no object, and the duplicate check rests on that difference. Nothing is held
 * in memory here between calls, apart from what `ops` carries.
 */
#include "storage/wall_clock.h"
#include "storage/sync_records.h"

#include <fcntl.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <system_error>

#include "json_input/bounded_json.h"
#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/record_json.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

// Exact, case-sensitive match: any other policy text, the empty one included, gives an outbox
// record of priority P2 that does not wait.
bool waits_for_client(const std::string& policy) {
  return policy == "strict" || policy == "strict_quorum";
}

// sync/chunks/<name> made durable: written by `write` (a temporary sibling
// renamed into place) when no file of that name is there, else its entry
// flushed unless this run flushed it (a change that renamed it may have
// failed before its flush).
bool store_chunk(const std::string& data_dir, const std::string& name, std::string& payload_ref,
                 const FileOps& ops, const std::function<bool(const fs::path&)>& write) {
  if (!is_valid_commit_id(name)) return false;  // a chunk is named by its SHA3-256 text
  fs::path chunk = chunks_dir(data_dir) / name;
  if (!make_directories(chunk.parent_path(), ops)) return false;
  std::error_code ec;
  // An error from exists() counts as not stored, so the chunk is written again. The name is the
  // hash of the content, so a rewrite puts the same bytes there.
  const bool stored = fs::exists(chunk, ec) && !ec;
  if (stored ? !make_entry_durable(chunk, ops) : !write(chunk)) return false;
  // Noted only after the write or flush succeeded. Noting it earlier would let a later call with
  // the same `ops` skip a flush that never happened.
  note_durable(chunk, ops);
  // Set last, so the caller's payload_ref is untouched whenever this returns false.
  payload_ref = "sync/chunks/" + name;
  return true;
}

}  // namespace

fs::path commit_record_path(const std::string& data_dir, const std::string& commit_id) {
  // The empty path is the refusal, and callers test for it before they use the path. An id that
  // passes holds hex characters only, so it cannot name a place outside the commits directory.
  if (!is_valid_commit_id(commit_id)) return {};
  return commits_dir(data_dir) / (commit_id + ".json");
}

fs::path outbox_record_path(const std::string& data_dir, const std::string& commit_id) {
  if (!is_valid_commit_id(commit_id)) return {};
  return outbox_dir(data_dir) / (commit_id + ".json");
}

bool store_payload_chunk(const std::string& data_dir, const std::string& name, const Bytes& payload,
                         std::string& payload_ref, const FileOps& ops) {
  return store_chunk(data_dir, name, payload_ref, ops,
                     [&](const fs::path& chunk) { return atomic_write_file(chunk, payload, ops); });
}

bool store_payload_chunk_file(const std::string& data_dir, const std::string& name,
                              const fs::path& source, std::string& payload_ref,
                              const FileOps& ops) {
  return store_chunk(data_dir, name, payload_ref, ops, [&](const fs::path& chunk) {
    // Through a temporary sibling like every durable file, so a crash never
    // leaves a torn chunk under a content-hash name.
    fs::path temp = temp_sibling_path(chunk);
    bool copied = clone_or_copy_file(source, temp, ops);
    // The sibling shares the chunk's directory, so the rename stays within one file system and
    // readers see either no chunk or a complete one.
    if (copied && ops.rename(temp.c_str(), chunk.c_str()) != 0) {
      ops.unlink(temp.c_str());
      copied = false;
    }
    // The new name may still be lost to a power cut until the directory is flushed. If that flush
    // fails the chunk stays in place, and the next call finds it stored and flushes its entry
    // instead of copying again.
    return copied && fsync_parent_directory(chunk, ops);
  });
}

bool write_commit_record(const std::string& data_dir, const CommitInfo& commit,
                         const FileOps& ops) {
  fs::path path = commit_record_path(data_dir, commit.commit_id);
  if (path.empty() || !make_directories(path.parent_path(), ops)) return false;
  return write_json_file_atomic(path, commit_to_json(commit), ops);
}

// The bookkeeping is laid over the commit's own members, so a member of the same name would be
// replaced. For example, "strict_quorum" gives priority "P0" and wait_for_client true.
nlohmann::json outbox_record_json(const CommitInfo& commit) {
  nlohmann::json record = commit_to_json(commit);
  bool strict = waits_for_client(commit.replication_policy);
  record["outbox_schema"] = "storage-sync-outbox-v1.2";
  record["outbox_status"] = "pending";
  record["priority"] = strict ? "P0" : "P2";
  record["wait_for_client"] = strict;
  record["quorum_group_id"] = commit.block_id;
  record["prepare_status"] = "pending";
  record["apply_status"] = "pending";
  record["ack_status"] = "pending";
  record["prepared_nodes"] = nlohmann::json::array();
  record["applied_nodes"] = nlohmann::json::array();
  record["failed_nodes"] = nlohmann::json::array();
  record["attempts"] = 0;
  // Starts at the commit's creation time, so the record adds no delay before the first attempt.
  record["next_retry_at_us"] = commit.created_at_us;
  return record;
}

bool write_outbox_record(const std::string& data_dir, const CommitInfo& commit,
                         const FileOps& ops) {
  fs::path path = outbox_record_path(data_dir, commit.commit_id);
  if (path.empty() || !make_directories(path.parent_path(), ops)) return false;
  return write_json_file_atomic(path, outbox_record_json(commit), ops);
}

void write_inbox_receipt(const std::string& data_dir, const std::string& commit_id,
                         const std::string& source_node_id, const std::string& status,
                         const nlohmann::json& details, const FileOps& ops) {
  if (!is_valid_commit_id(commit_id) || !make_directories(inbox_dir(data_dir), ops)) return;
  nlohmann::json receipt = {{"commit_id", commit_id},
                            {"source_node_id", source_node_id},
                            {"received_at_us", system_now_us()},
                            {"status", status}};
  // empty() holds for null, {} and [], so the member is left out for those.
  if (!details.empty()) receipt["details"] = details;
  // The file is named by the commit alone, so a later receipt for the same commit replaces the
  // earlier one, even from another node.
  write_json_file_atomic(inbox_dir(data_dir) / (commit_id + ".json"), receipt, ops);
}

void append_conflict_record(const std::string& data_dir, const std::string& block_id,
                            const std::string& base_head_hash, const std::string& left_commit_id,
                            const std::string& right_commit_id, const nlohmann::json& details,
                            const FileOps& ops) {
  if (!make_directories(sync_root(data_dir), ops)) return;
  // A missing base head is stored as null rather than as an empty string.
  nlohmann::json line = {
      {"block_id", block_id},
      {"base_head_hash", base_head_hash.empty() ? nlohmann::json(nullptr) : nlohmann::json(base_head_hash)},
      {"left_commit_id", left_commit_id},
      {"right_commit_id", right_commit_id},
      {"detected_at_us", system_now_us()},
      {"status", "open"},
      {"details", details}};
  // dump() without an indent escapes line breaks inside strings, so each record stays on one line.
  // It runs before the open, so a throw on text that is not UTF-8 leaves no descriptor behind.
  std::string text = line.dump() + "\n";
  fs::path path = sync_root(data_dir) / "conflicts.jsonl";
  int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return;
  // One write of the whole line: O_APPEND places it atomically at the end.
  ops.write(fd, text.data(), text.size());
  ops.close(fd);
}

bool JsonObjectRead::absent() const { return FileRead::is_absence_error(error); }

std::string JsonObjectRead::failure() const {
  return error != 0 ? std::string(::strerror(error)) : std::string("not a JSON object");
}

JsonObjectRead read_json_object(const fs::path& path, const FileOps& ops) {
  JsonObjectRead result;
  FileRead file = read_whole_file(path, ops);
  if (!file.bytes) {
    result.error = file.error;
    return result;
  }
  auto value = json_input::parse_bounded_json(
      std::string_view(reinterpret_cast<const char*>(file.bytes->data()), file.bytes->size()));
  // Valid JSON such as [1] ends like text that does not parse: no object, and error still 0.
  if (!value.is_discarded() && value.is_object()) result.object = std::move(value);
  return result;
}

std::optional<nlohmann::json> read_json_object_file(const fs::path& path, const FileOps& ops) {
  return read_json_object(path, ops).object;
}

JournalledCommit journal_commit_state(const std::string& data_dir, const std::string& commit_id) {
  fs::path path = commit_record_path(data_dir, commit_id);
  if (path.empty()) return JournalledCommit::not_applied;
  JsonObjectRead record = read_json_object(path);
  // Must come before the object test: an absent record has no object either and would otherwise be
  // reported as unknown.
  if (record.absent()) return JournalledCommit::not_applied;
  if (!record.object) return JournalledCommit::unknown;
  std::string status = json_string_field(*record.object, "status");
  // The test lists the states that do not count, so a status introduced later is taken as applied
  // unless it is added here.
  return status != "staged_local" && status != "aborted_local" ? JournalledCommit::applied
                                                              : JournalledCommit::not_applied;
}

std::optional<bool> commit_already_in_block(const std::string& data_dir, const CommitInfo& commit,
                                            const std::string& current_head_hash) {
  const JournalledCommit journalled = journal_commit_state(data_dir, commit.commit_id);
  if (journalled == JournalledCommit::unknown) return std::nullopt;
  // Both halves are needed. If the record is applied with new head h2 but the block has moved on
  // to h3, the answer is false.
  return journalled == JournalledCommit::applied && current_head_hash == commit.new_head_hash;
}

bool json_file_matches_any(const fs::path& path,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An unreadable file gives the same false as one without a match, so false does not prove that
  // the values differ.
  auto object = read_json_object_file(path);
  if (!object) return false;
  for (const auto& [key, value] : pairs) {
    if (json_string_field_equals(*object, key.c_str(), value)) return true;
  }
  return false;
}

}  // namespace qel::storage
