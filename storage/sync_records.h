#pragma once

// The files of the replication journal under <data_dir>/sync: commit
// records, outbox records, inbox receipts, payload chunks and the conflicts
// log. A commit id names a file only when it is exactly 64 lowercase hex
// characters; any other id is refused before the file system is touched.
// None of these throws for an I/O error; write_json_file_atomic may throw
// nlohmann::json::type_error for text that is not valid UTF-8.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

// sync/commits/<id>.json and sync/outbox/<id>.json; empty for an invalid id.
std::filesystem::path commit_record_path(const std::string& data_dir, const std::string& commit_id);
std::filesystem::path outbox_record_path(const std::string& data_dir, const std::string& commit_id);

// Writes sync/chunks/<name> unless a file of that name exists (whose entry
// is then flushed, unless the run behind `ops` flushed it), then sets
// payload_ref to "sync/chunks/<name>". false when the name is not a hash,
// the directory cannot be made or the chunk cannot be written or flushed.
bool store_payload_chunk(const std::string& data_dir, const std::string& name, const Bytes& payload,
                         std::string& payload_ref, const FileOps& ops = default_file_ops());

// The same with the payload in a file (cloned or copied).
bool store_payload_chunk_file(const std::string& data_dir, const std::string& name,
                              const std::filesystem::path& source, std::string& payload_ref,
                              const FileOps& ops = default_file_ops());

bool write_commit_record(const std::string& data_dir, const CommitInfo& commit,
                         const FileOps& ops = default_file_ops());
// The commit record plus the outbox bookkeeping members.
nlohmann::json outbox_record_json(const CommitInfo& commit);
bool write_outbox_record(const std::string& data_dir, const CommitInfo& commit,
                         const FileOps& ops = default_file_ops());

// Failures are not reported; a receipt for an invalid id is not written.
void write_inbox_receipt(const std::string& data_dir, const std::string& commit_id,
                         const std::string& source_node_id, const std::string& status,
                         const nlohmann::json& details, const FileOps& ops = default_file_ops());

// Appends one line to sync/conflicts.jsonl with a single write on an
// O_APPEND descriptor, so lines of concurrent callers never interleave.
// Failures are not reported.
void append_conflict_record(const std::string& data_dir, const std::string& block_id,
                            const std::string& base_head_hash, const std::string& left_commit_id,
                            const std::string& right_commit_id, const nlohmann::json& details,
                            const FileOps& ops = default_file_ops());

// Where the journal stands on a commit: sync/commits/<id>.json is a record
// whose status is neither "staged_local" nor "aborted_local" (applied), is
// absent or one of those (not_applied), or is there but cannot be read as
// an object (unknown: a read error is no answer). Writes nothing; never
// throws.
enum class JournalledCommit { applied, not_applied, unknown };
JournalledCommit journal_commit_state(const std::string& data_dir, const std::string& commit_id);

// Whether `commit` is a duplicate: journalled as applied, and the block's
// head (`current_head_hash`) already its new head. nullopt when its record
// is there but cannot be read.
std::optional<bool> commit_already_in_block(const std::string& data_dir, const CommitInfo& commit,
                                            const std::string& current_head_hash);

// How reading a JSON object file ended: the object, or why there is none.
struct JsonObjectRead {
  std::optional<nlohmann::json> object;
  // errno of the open or read that failed (FileRead's); 0 without an object:
  // the file was read but does not hold a JSON object.
  int error = 0;

  bool absent() const;
  // Why there is no object, for a diagnostic: the errno's text or "not a
  // JSON object".
  std::string failure() const;
};
JsonObjectRead read_json_object(const std::filesystem::path& path,
                                const FileOps& ops = default_file_ops());

// Parses the whole file as JSON (no exceptions). The parsed object, or
// nothing when it is missing, unreadable, not JSON or not an object.
std::optional<nlohmann::json> read_json_object_file(const std::filesystem::path& path,
                                                    const FileOps& ops = default_file_ops());

// True when the file holds an object with, for at least one pair, a string
// member of that key equal to the value.
bool json_file_matches_any(const std::filesystem::path& path,
                           const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qel::storage
