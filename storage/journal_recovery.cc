#include "storage/journal_recovery.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "storage/block_layout.h"
#include "storage/commit_journal.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/inflight_marker.h"
#include "storage/kept_body.h"
#include "storage/manifest_store.h"
#include "storage/mergeable_recovery.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"
#include "telemetry/log_line.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {


// errno after a call that failed; EIO when the call left it unset.
int error_or_eio() { return errno != 0 ? errno : EIO; }

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether the record's base head is a state of this node's block. A
// replicated mergeable append is merged into whatever the block holds, so
// its base is the origin's; every other commit was checked against (or made
// from) this block's head.
bool base_is_local(const CommitInfo& commit) {
  return commit.outbox_required || commit.consistency_mode != kMergeableMode;
}

// Only a local linear append may write into the body file itself (the
// in-place path); every other commit renames a complete, flushed body into
// place, so its body is either the old or the new one.
bool may_write_in_place(const CommitInfo& commit) {
  return commit.outbox_required && commit.op == "append" &&
         commit.consistency_mode == kLinearMode;
}

// Undoes what an interrupted in-place append left in a body of `size`
// bytes that is not its complete new body: a body the append created (the
// block had none, and still has no manifest file) is removed; an existing
// body that starts with exactly the base body is cut back to it. Any other
// body is not this append's doing and stays. Returns 0 once the body is as
// the undo leaves it (durably), else the errno of the step that failed: a
// body that cannot be read to tell, or a removal or cut that did not
// complete.
int undo_in_place_write(const CommitInfo& commit, const fs::path& body_path, std::uint64_t size,
                        bool manifest_absent, const FileOps& ops) {
  if (size > commit.new_size) return 0;
  if (commit.base_size == 0 && commit.base_head_hash.empty()) {
    if (!manifest_absent) return 0;
    if (ops.unlink(body_path.c_str()) != 0 && !FileRead::is_absence_error(errno)) return errno;
    return fsync_parent_directory(body_path, ops) ? 0 : error_or_eio();
  }
  if (size <= commit.base_size) return 0;
  FileRead body = read_whole_file(body_path, ops);
  if (!body.bytes) return body.absent() ? 0 : body.error;
  if (body.bytes->size() < commit.base_size ||
      sha3_256_hex(body.bytes->data(), static_cast<std::size_t>(commit.base_size)) !=
          commit.base_head_hash) {
    return 0;
  }
  int fd = ops.open(body_path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return error_or_eio();
  int error = 0;
  if (ftruncate_retry(fd, commit.base_size, ops) != 0 || ops.fsync(fd) != 0) {
    error = error_or_eio();
  }
  if (ops.close(fd) != 0 && error == 0) error = error_or_eio();
  return error;
}

}  // namespace

void JournalRecovery::recover_journal() {
  begin_temp_session();
  // Another writer may have run since: what this one flushed before is
  // flushed again when next relied on.
  if (context_.ops().durable_paths != nullptr) context_.ops().durable_paths->forget();
  outcome_ = {};
  recover_records();
  context_.set_recovery_outcome(std::move(outcome_));
}

void JournalRecovery::retry_left_records() {
  const RecoveryOutcome previous = context_.recovery_outcome();
  if (!previous.anything_left()) return;
  previous_ = &previous;
  live_ = true;
  outcome_ = {};
  if (previous.walk_cut) {
    // The records the walk did not reach are unknown: walk again.
    recover_records();
  } else {
    const std::string& data_dir = context_.settings().data_dir;
    for (const auto& [record_path, left] : previous.records) {
      if (!settle_record(record_path)) continue;
      const fs::path marker = inflight_marker_path(data_dir, record_path.stem().string());
      if (!marker.empty()) remove_marker(marker);
    }
    // The pass settled every other record, and each commit since has its
    // marker: the markers now name every record that may need recovery.
    if (previous.pass_pending && outcome_.records.empty()) {
      write_journal_pass_stamp_or_report();
    } else {
      outcome_.pass_pending = previous.pass_pending;
    }
  }
  context_.set_retried_outcome(previous, std::move(outcome_));
}

void JournalRecovery::recover_records() {
  if (is_regular(journal_pass_stamp_path(context_.settings().data_dir))) {
    recover_marked_records();
  } else {
    recover_every_record();
  }
}

void JournalRecovery::recover_marked_records() {
  const std::string& data_dir = context_.settings().data_dir;
  const fs::path markers = inflight_dir(data_dir);
  std::error_code ec;
  fs::directory_iterator it(markers, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string commit_id = it->path().filename().string();
    const fs::path record_path = commit_record_path(data_dir, commit_id);
    if (record_path.empty()) continue;  // not a marker's name
    if (settle_record(record_path)) remove_marker(it->path());
  }
  // A walk cut short leaves markers unread, and so records unsettled whose
  // blocks this recovery cannot name.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    report_once("walk " + quoted_path(markers) + ": " + ec.message(),
                previous_ && previous_->walk_cut);
    outcome_.walk_cut = true;
  }
}

void JournalRecovery::recover_every_record() {
  const std::string& data_dir = context_.settings().data_dir;
  const fs::path commits = commits_dir(data_dir);
  bool every_record_settled = true;
  std::error_code ec;
  fs::directory_iterator it(commits, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A temporary copy is not the record: the record itself says where the
    // commit stands.
    if (it->path().filename().string().find(".tmp.") != std::string::npos) continue;
    if (!settle_record(it->path())) every_record_settled = false;
  }
  // No commits directory: no commit was ever journalled.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    report_once("walk " + quoted_path(commits) + ": " + ec.message(),
                previous_ && previous_->walk_cut);
    every_record_settled = false;
    outcome_.walk_cut = true;
  }
  // The stamp says the pass is done: written only after a pass that read
  // and settled every record, else every start runs the pass again,
  // whatever commits ran in between (their markers do not name the records
  // this pass missed). A crash before the stamp is durable runs it again
  // too.
  if (!every_record_settled) {
    outcome_.pass_pending = true;
    return report_once("the pass over " + quoted_path(commits) +
                           " is incomplete; the next recovery runs it again",
                       previous_ != nullptr);
  }
  // Every record is final or absent: no marker has anything left to name
  // (beside live commits, theirs do).
  if (!live_) remove_every_marker();
  write_journal_pass_stamp_or_report();
}

void JournalRecovery::write_journal_pass_stamp_or_report() {
  const std::string& data_dir = context_.settings().data_dir;
  if (!make_directories(inflight_dir(data_dir), context_.ops()) ||
      !write_journal_pass_stamp()) {
    report("the stamp " + quoted_path(journal_pass_stamp_path(data_dir)) +
           " could not be written: " + ::strerror(error_or_eio()) +
           "; the next recovery runs the pass again");
  }
}

void JournalRecovery::remove_marker(const fs::path& marker) {
  // A marker that stays names a final record: the next recovery reads it
  // and removes the marker again.
  if (context_.ops().unlink(marker.c_str()) != 0 && !FileRead::is_absence_error(errno)) {
    report(quoted_path(marker) + ": " + ::strerror(errno) + "; left for the next recovery");
  }
}

void JournalRecovery::remove_every_marker() {
  std::error_code ec;
  fs::directory_iterator it(inflight_dir(context_.settings().data_dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_regular(it->path())) remove_marker(it->path());
  }
}

bool JournalRecovery::write_journal_pass_stamp() {
  const FileOps& ops = context_.ops();
  const fs::path stamp = journal_pass_stamp_path(context_.settings().data_dir);
  int fd = ops.open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  if (ops.close(fd) != 0) return false;
  return fsync_parent_directory(stamp, ops);
}

bool JournalRecovery::settle_record(const fs::path& record_path) {
  before_ = nullptr;
  if (previous_ != nullptr) {
    auto it = previous_->records.find(record_path);
    if (it != previous_->records.end()) before_ = &it->second;
  }
  in_record_ = true;
  record_block_.clear();
  record_unreadable_ = false;
  record_lines_.clear();
  const bool settled = settle_record_files(record_path);
  in_record_ = false;
  note_record(record_path, settled);
  return settled;
}

bool JournalRecovery::settle_record_files(const fs::path& record_path) {
  CommitRecord commit = read_commit_record(record_path);
  if (commit.absent) return true;
  if (!commit.object) return false;
  // Beside live operations the block's mutex keeps its changes out; the
  // record is read again under it, as the last of them left it.
  std::shared_ptr<std::mutex> block_mutex;
  std::unique_lock<std::mutex> block_lock;
  if (live_) {
    block_mutex = context_.block_mutex(commit.info.block_id);
    block_lock = std::unique_lock<std::mutex>(*block_mutex);
    commit = read_commit_record(record_path);
    if (commit.absent) return true;
    if (!commit.object) return false;
  }
  // Its block may be anywhere between the commit's base and its end: not
  // served until a recovery settles the record.
  record_block_ = commit.info.block_id;
  if (before_ != nullptr && before_->put_back) {
    // A live commit answered with an error: undone, never finished, whether
    // its record was left staged, applied or voided.
    if (!before_->put_back()) return left(record_path, "the old body could not be put back");
  } else if (before_ != nullptr && before_->answered_error) {
    // The same when the undo is read from the disk: an applied record left
    // by it is never taken for a change that stands.
    const fs::path body_path =
        block_body_path(context_.settings().blocks_dir, commit.info.block_id);
    if (!void_record(commit.info, body_path)) return false;
  } else if (!recover_record(*commit.object, commit.info)) {
    return false;
  }
  // Read again: recovery rewrites the record it finishes or voids.
  CommitRecord after = read_commit_record(record_path);
  if (after.absent) return true;
  if (!after.object || needs_recovery(*after.object, after.info)) return false;
  // Nothing is told of a record, nor its marker removed, before what it
  // settled is durable, whatever the steps above found already in place:
  // an earlier attempt's rename or unlink may have reached only the page
  // cache, its flush failed or skipped.
  const bool in_flight =
      is_regular(inflight_marker_path(context_.settings().data_dir, after.info.commit_id));
  return (before_ == nullptr && !in_flight) || flush_settled(after.info);
}

bool JournalRecovery::flush_settled(const CommitInfo& commit) {
  const StoreSettings& settings = context_.settings();
  const FileOps& ops = context_.ops();
  const fs::path body_path = block_body_path(settings.blocks_dir, commit.block_id);
  // The body's bytes (an append cut back in place), then its folder, which
  // holds the manifest and the old body's second names too.
  const int fd = open_for_read(body_path, ops);
  if (fd >= 0) {
    const bool flushed = ops.fsync(fd) == 0;
    if (ops.close(fd) != 0 || !flushed) return failed(body_path, "flush");
  } else if (!FileRead::is_absence_error(errno)) {
    return failed(body_path, "open");
  }
  std::error_code ec;
  if (fs::exists(body_path.parent_path(), ec) && !fsync_parent_directory(body_path, ops)) {
    return failed(body_path.parent_path(), "flush");
  }
  const fs::path record_path = commit_record_path(settings.data_dir, commit.commit_id);
  if (!fsync_parent_directory(record_path, ops)) return failed(commits_dir(settings.data_dir), "flush");
  const fs::path outbox_path = outbox_record_path(settings.data_dir, commit.commit_id);
  if (fs::exists(outbox_path.parent_path(), ec) && !fsync_parent_directory(outbox_path, ops)) {
    return failed(outbox_dir(settings.data_dir), "flush");
  }
  return true;
}

void JournalRecovery::note_record(const fs::path& record_path, bool settled) {
  const RecoveryOutcome::LeftRecord* before = before_;
  std::string cause;
  for (const std::string& line : record_lines_) cause += (cause.empty() ? "" : "; ") + line;
  // A retry that meets the same cause again has nothing new to say.
  if (settled || before == nullptr || before->cause != cause) {
    for (const std::string& line : record_lines_) telemetry::write_stderr_line(line);
  }
  if (settled) {
    if (before != nullptr) report(quoted_path(record_path) + ": settled");
    return;
  }
  RecoveryOutcome::LeftRecord& left = outcome_.records[record_path];
  left.block_id = record_block_;
  left.unreadable = record_unreadable_;
  left.cause = std::move(cause);
  // What the live commit that left it knew still holds.
  if (before != nullptr) {
    left.block_served = before->block_served;
    left.answered_error = before->answered_error;
    left.put_back = before->put_back;
  }
}

JournalRecovery::CommitRecord JournalRecovery::read_commit_record(const fs::path& path) {
  CommitRecord record;
  JsonObjectRead read = read_json_object(path, context_.ops());
  if (read.absent()) {
    record.absent = true;
    return record;
  }
  std::optional<CommitInfo> commit;
  if (read.object) commit = commit_from_json(*read.object);
  const bool usable = commit && is_commit_record_of(*commit, path);
  if (!usable) {
    // Whatever keeps it from use (a read error, a directory or a pipe in its
    // place, torn or foreign content), the record may be any block's commit
    // in flight: one rule for all of them.
    record_unreadable_ = true;
    left(path, read.object ? "not a commit record" : read.failure());
    return record;
  }
  record.object = std::move(read.object);
  record.info = std::move(*commit);
  return record;
}

bool JournalRecovery::is_commit_record_of(const CommitInfo& commit,
                                          const fs::path& path) const {
  // A record is stored under its own commit's id and names a block.
  return is_valid_commit_id(commit.commit_id) && path.filename() == commit.commit_id + ".json" &&
         !block_body_path(context_.settings().blocks_dir, commit.block_id).empty();
}

void JournalRecovery::report(const std::string& message) {
  std::string line = "block_store: recovery: " + message;
  if (in_record_) {
    record_lines_.push_back(std::move(line));
  } else {
    telemetry::write_stderr_line(line);
  }
}

void JournalRecovery::report_once(const std::string& message, bool met_before) {
  if (!met_before) report(message);
}

bool JournalRecovery::left(const fs::path& path, const std::string& cause) {
  report(quoted_path(path) + ": " + cause + "; left for the next recovery");
  return false;
}

bool JournalRecovery::needs_recovery(const nlohmann::json& record, const CommitInfo& commit) const {
  if (commit.status == kStagedLocal) return true;
  return commit.status == kAppliedLocal && commit.outbox_required &&
         !is_regular(outbox_record_path(context_.settings().data_dir, commit.commit_id)) &&
         !replication_settled(record, commit.commit_id);
}

void JournalRecovery::remove_temporary_files(const std::atomic<bool>& stop) {
  auto remove_if_leftover = [this](const fs::path& path) {
    if (!is_leftover_temp_name(path.filename().string())) return;
    if (is_regular(path)) context_.ops().unlink(path.c_str());
  };
  const StoreSettings& settings = context_.settings();
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  fs::recursive_directory_iterator it(settings.blocks_dir, options, ec);
  for (; !ec && !stop.load() && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The data directory's files, nested here, are not the blocks': this
    // process and others write there under temporary names of their own.
    std::error_code type_error;
    if (it->is_directory(type_error) && is_data_not_blocks(settings.data_dir, it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    remove_if_leftover(it->path());
    remove_if_kept_for_nothing(it->path());
  }
  // The journal directories this node writes: a leftover there would be
  // counted by the cluster snapshot and never cleaned. Directories that
  // other processes write (quorum_acks, outbox_done) are not touched.
  const std::string& data_dir = settings.data_dir;
  for (const fs::path& dir : {commits_dir(data_dir), outbox_dir(data_dir), inbox_dir(data_dir),
                              chunks_dir(data_dir), fs::path(data_dir) / "cache"}) {
    ec.clear();
    fs::directory_iterator entry(dir, ec);
    for (; !ec && !stop.load() && entry != fs::directory_iterator(); entry.increment(ec)) {
      remove_if_leftover(entry->path());
    }
  }
}

void JournalRecovery::remove_if_kept_for_nothing(const fs::path& path) {
  const std::optional<KeptBody::Name> name = KeptBody::name_of(path);
  if (!name) return;
  const std::string block_id =
      block_id_from_body_path(context_.settings().blocks_dir, name->body_path);
  if (block_id.empty()) return;
  // Under the block's mutex no commit of it is between its marker and its
  // second names.
  const auto block_mutex = context_.block_mutex(block_id);
  std::lock_guard<std::mutex> lock(*block_mutex);
  if (is_regular(inflight_marker_path(context_.settings().data_dir, name->commit_id))) return;
  if (is_regular(path)) context_.ops().unlink(path.c_str());
}

bool JournalRecovery::replication_settled(const nlohmann::json& record,
                                          const std::string& commit_id) const {
  auto retained = record.find("payload_retained");
  if (retained != record.end() && retained->is_boolean() && !retained->get<bool>()) return true;
  if (record.contains("payload_gc_at")) return true;
  fs::path sync = sync_root(context_.settings().data_dir);
  if (json_file_matches_any(sync / "outbox_done" / (commit_id + ".json"),
                            {{"outbox_status", "applied_quorum"},
                             {"apply_status", "applied_quorum"},
                             {"ack_status", "acked_quorum"}})) {
    return true;
  }
  return json_file_matches_any(sync / "quorum_acks" / (commit_id + ".json"),
                               {{"status", "applied_quorum"}});
}

bool JournalRecovery::recover_record(const nlohmann::json& record, const CommitInfo& read) {
  const fs::path body_path = block_body_path(context_.settings().blocks_dir, read.block_id);

  CommitInfo commit = read;
  bool rewrite_outbox = commit.outbox_required &&
                        !is_regular(outbox_record_path(context_.settings().data_dir,
                                                       commit.commit_id)) &&
                        !replication_settled(record, commit.commit_id);
  if (commit.status == kStagedLocal) return recover_staged(commit, body_path, rewrite_outbox);
  if (commit.status == kAppliedLocal) return recover_applied(commit, body_path, rewrite_outbox);
  if (!is_regular(inflight_marker_path(context_.settings().data_dir, commit.commit_id))) {
    return true;
  }
  // Voided while in flight: its undo may be unfinished, the old body still
  // kept beside the new one.
  if (commit.status == kAbortedLocal) return void_record(commit, body_path);
  if (!KeptBody(body_path, commit.commit_id, context_.ops()).drop()) {
    return failed(body_path, "remove the old body's second name");
  }
  return true;
}

bool JournalRecovery::void_record(CommitInfo& commit, const fs::path& body_path) {
  const std::string& data_dir = context_.settings().data_dir;
  const FileOps& ops = context_.ops();
  const fs::path record_path = commit_record_path(data_dir, commit.commit_id);
  const fs::path outbox_path = outbox_record_path(data_dir, commit.commit_id);
  if (commit.status != kAbortedLocal) {
    commit.status = kAbortedLocal;
    if (!write_commit_record(data_dir, commit, ops)) return failed(record_path, "rewrite");
  }
  std::uint64_t kept_size = 0;
  if (KeptBody(body_path, commit.commit_id, ops).kept(kept_size) || !may_write_in_place(commit)) {
    if (!put_back_kept(commit, body_path)) return false;
  } else {
    // An append written in place: cut back unless a later commit owns the
    // block.
    const fs::path manifest_file = manifest_path(body_path);
    JsonObjectRead read = read_json_object(manifest_file, ops);
    if (read.error != 0 && !read.absent()) return left(manifest_file, read.failure());
    const ManifestOf whose = manifest_of(commit, body_path, read);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(body_path, ec);
    if (ec && !FileRead::is_absence_error(ec.value())) return left(body_path, ec.message());
    if (whose != ManifestOf::later && !ec &&
        !undo_in_place(commit, body_path, whose == ManifestOf::commit, read.absent(), size)) {
      return false;
    }
    if (!KeptBody(body_path, commit.commit_id, ops).drop()) {
      return failed(body_path, "remove the old body's second name");
    }
  }
  // A voided commit is never announced (an older version renamed its outbox
  // record before the applied record was durable).
  if (is_regular(outbox_path) &&
      (ops.unlink(outbox_path.c_str()) != 0 || !fsync_parent_directory(outbox_path, ops))) {
    return failed(outbox_path, "remove");
  }
  return true;
}

bool JournalRecovery::put_back_kept(const CommitInfo& commit, const fs::path& body_path) {
  const FileOps& ops = context_.ops();
  KeptBody kept(body_path, commit.commit_id, ops);
  std::uint64_t kept_size = 0;
  const bool body_kept = kept.kept(kept_size);
  const bool manifest_kept = kept.kept_manifest();
  auto drop = [&] {
    return kept.drop() || failed(body_path, "remove the old body's second name");
  };
  if (!body_kept && !manifest_kept) return true;
  const fs::path manifest_file = manifest_path(body_path);
  JsonObjectRead read = read_json_object(manifest_file, ops);
  if (read.error != 0 && !read.absent()) return left(manifest_file, read.failure());
  const bool manifest_new = manifest_names_commit(read, commit.commit_id);
  const bool manifest_old = manifest_kept ? kept.manifest_unchanged() : read.absent();
  if (!manifest_new && !manifest_old) {
    // The manifest names another commit: the old one, put back before the
    // body could be, or a later one, which owns the body it describes.
    if (!body_kept || kept.body_unchanged()) return drop();
    std::string hash;
    if (!body_hash(body_path, hash)) return false;
    if (hash == json_string_field(*read.object, "physical_body_hash") ||
        hash == null_text_to_empty(json_string_field(*read.object, "head_hash"))) {
      return drop();
    }
  }
  if (!body_kept) {
    // An append written in place keeps the manifest alone: its body is cut
    // back by the caller.
    return kept.put_back_manifest(manifest_new) ||
           failed(manifest_file, "put back the old manifest");
  }
  // An empty kept file stands for no body, unless a manifest said the block
  // existed or the record's base is this block's and not empty. A merge's
  // base is its origin's and tells nothing about this block.
  const bool had_body = kept_size != 0 || manifest_kept || (read.object && !manifest_new) ||
                        (base_is_local(commit) && had_body_before(commit));
  if (!kept.put_back(had_body, manifest_new)) return failed(body_path, "put back the old body");
  return true;
}

bool JournalRecovery::undo_in_place(const CommitInfo& commit, const fs::path& body_path,
                                    bool manifest_written, bool manifest_absent,
                                    std::uint64_t size) {
  KeptBody kept(body_path, commit.commit_id, context_.ops());
  const bool had_manifest = kept.kept_manifest();
  if (manifest_written && !kept.put_back_manifest(true)) {
    return failed(manifest_path(body_path), "put back the old manifest");
  }
  if (manifest_written) manifest_absent = !had_manifest;
  if (int error = undo_in_place_write(commit, body_path, size, manifest_absent, context_.ops())) {
    return left(body_path, ::strerror(error));
  }
  return true;
}

JournalRecovery::ManifestOf JournalRecovery::manifest_of(const CommitInfo& commit,
                                                         const fs::path& body_path,
                                                         const JsonObjectRead& read) const {
  // Every commit writes a manifest: none is the state before the first. One
  // that cannot be parsed tells nothing, and nothing is undone by it.
  if (read.absent()) return ManifestOf::before;
  if (!read.object) return ManifestOf::later;
  if (manifest_names_commit(read, commit.commit_id)) return ManifestOf::commit;
  KeptBody kept(body_path, commit.commit_id, context_.ops());
  if (kept.kept_manifest() && kept.manifest_unchanged()) return ManifestOf::before;
  const std::optional<BlockManifest> manifest = manifest_from_json(*read.object, commit.block_id);
  if (!manifest) return ManifestOf::later;
  if (commit.consistency_mode == kMergeableMode) {
    // Every later state of a mergeable block keeps the entries it merged.
    if (!commit.mergeable_entry) return ManifestOf::later;
    for (const auto& entry : manifest->append_entries) {
      if (entry.entry_hash == commit.mergeable_entry->entry_hash) return ManifestOf::later;
    }
    return ManifestOf::before;
  }
  // Linear generations only rise, and each commit's is above its base's.
  return manifest->generation < commit.generation ? ManifestOf::before : ManifestOf::later;
}

bool JournalRecovery::applied_stands(const CommitInfo& commit, const fs::path& body_path,
                                     bool& stands) {
  const fs::path manifest_file = manifest_path(body_path);
  JsonObjectRead read = read_json_object(manifest_file, context_.ops());
  if (read.error != 0 && !read.absent()) return left(manifest_file, read.failure());
  const ManifestOf whose = manifest_of(commit, body_path, read);
  stands = whose != ManifestOf::before;
  if (read.absent()) {
    // No manifest: the commit's own was lost (a body of the commit's beside
    // nothing kept of an old one stands, and gets it back), or the undo of
    // a block that had none removed it.
    std::uint64_t kept_size = 0;
    std::error_code ec;
    stands = fs::exists(body_path, ec) &&
             !KeptBody(body_path, commit.commit_id, context_.ops()).kept(kept_size);
  }
  return true;
}

bool JournalRecovery::recover_staged(CommitInfo& commit, const fs::path& body_path,
                                     bool rewrite_outbox) {
  const std::string& data_dir = context_.settings().data_dir;
  const FileOps& ops = context_.ops();
  const fs::path record_path = commit_record_path(data_dir, commit.commit_id);
  KeptBody kept(body_path, commit.commit_id, ops);
  const fs::path outbox_path = outbox_record_path(data_dir, commit.commit_id);
  auto abort_record = [&] {
    commit.status = kAbortedLocal;
    if (!write_commit_record(data_dir, commit, ops)) return failed(record_path, "rewrite");
    if (!kept.drop()) return failed(body_path, "remove the old body's second name");
    // A voided commit is never announced: an outbox record whose rename
    // reached the disk before the applied record's did goes.
    if (is_regular(outbox_path) &&
        (ops.unlink(outbox_path.c_str()) != 0 || !fsync_parent_directory(outbox_path, ops))) {
      return failed(outbox_path, "remove");
    }
    return true;
  };
  std::error_code ec;
  std::uint64_t size = fs::file_size(body_path, ec);
  if (ec) {
    if (FileRead::is_absence_error(ec.value())) return abort_record();
    return left(body_path, ec.message());
  }

  // Where the block's manifest stands tells whose body this is: one that
  // cannot be read tells nothing, and the body may be a later commit's.
  const fs::path manifest_file = manifest_path(body_path);
  JsonObjectRead read = read_json_object(manifest_file, ops);
  if (read.error != 0 && !read.absent()) return left(manifest_file, read.failure());
  const std::optional<nlohmann::json>& stored = read.object;
  std::string stored_head =
      stored ? null_text_to_empty(json_string_field(*stored, "head_hash")) : "";
  bool manifest_written = manifest_names_commit(read, commit.commit_id);
  bool at_base = !stored || stored_head.empty() || stored_head == commit.base_head_hash;
  // A later commit owns the body. A merge has no local base to compare: its
  // body is its own only when it is its complete new body, which the entry
  // check below confirms against the manifest on disk.
  if (!manifest_written && !at_base && base_is_local(commit)) return abort_record();

  // The old body kept beside it: the commit was never answered ok (it
  // failed, or the process stopped, before its record was applied), and its
  // caller may have been told it failed. The old body goes back.
  std::uint64_t kept_size = 0;
  if (kept.kept(kept_size)) {
    if (!put_back_kept(commit, body_path)) return false;
    return abort_record();
  }
  // An append written in place is cut back, never finished, unless its
  // manifest names it and the old one is not kept (an older version's
  // commit).
  if (may_write_in_place(commit) &&
      (!manifest_written || kept.kept_manifest() || !had_body_before(commit))) {
    if (!undo_in_place(commit, body_path, manifest_written, read.absent(), size)) return false;
    return abort_record();
  }

  // A staged record was never answered ok: one whose marker is noted
  // voided, or cannot be read to tell, is voided rather than finished.
  const MarkerState marker = read_inflight_marker(data_dir, commit.commit_id);
  const bool may_finish = marker == MarkerState::absent || marker == MarkerState::in_flight;
  if (size == commit.new_size && may_finish) {
    std::string hash;
    if (!body_hash(body_path, hash)) return false;
    if (hash == commit.physical_body_hash && hash == commit.new_head_hash) {
      // A manifest that already names the commit is kept as it is.
      std::optional<BlockManifest> manifest;
      if (manifest_written) {
        ManifestLoad load = load_manifest_checked(commit.block_id, body_path, ops);
        if (load.failed()) return left(load.failed_path, ::strerror(load.error));
        manifest = std::move(load.manifest);
      } else {
        manifest = manifest_from_record(commit, body_path);
        if (!manifest) return left(manifest_file, "the entry list cannot be rebuilt");
        if (!save_manifest(body_path, *manifest, ops)) return failed(manifest_file, "save");
      }
      commit.status = kAppliedLocal;
      if (!write_commit_record(data_dir, commit, ops)) return failed(record_path, "rewrite");
      context_.cache_manifest(*manifest, body_path);
      context_.update_inventory_state(commit);
      if (rewrite_outbox && !write_outbox_record(data_dir, commit, ops)) {
        return failed(outbox_record_path(data_dir, commit.commit_id), "write");
      }
      return true;
    }
  }
  return abort_record();
}

bool JournalRecovery::recover_applied(const CommitInfo& commit, const fs::path& body_path,
                                      bool rewrite_outbox) {
  const std::string& data_dir = context_.settings().data_dir;
  const FileOps& ops = context_.ops();
  const fs::path manifest_file = manifest_path(body_path);
  // A commit still in flight (its marker is there) stands: what it kept of
  // the old body goes, and the names of its records are made durable
  // (their folders' flushes may have failed).
  const MarkerState marker = read_inflight_marker(data_dir, commit.commit_id);
  if (marker == MarkerState::unreadable) {
    return left(inflight_marker_path(data_dir, commit.commit_id), "cannot be read");
  }
  if (marker != MarkerState::absent) {
    // A marker noted voided, or the state it replaced beside it: the record
    // was being voided after its flush failed, and its caller was told so.
    bool stands = marker != MarkerState::voided;
    if (stands && !applied_stands(commit, body_path, stands)) return false;
    if (!stands) {
      CommitInfo voided = commit;
      return void_record(voided, body_path);
    }
    if (!KeptBody(body_path, commit.commit_id, ops).drop()) {
      return failed(body_path, "remove the old body's second name");
    }
    const fs::path outbox_path = outbox_record_path(data_dir, commit.commit_id);
    if (!fsync_parent_directory(commit_record_path(data_dir, commit.commit_id), ops)) {
      return failed(commits_dir(data_dir), "flush");
    }
    if (commit.outbox_required && !rewrite_outbox && is_regular(outbox_path) &&
        !fsync_parent_directory(outbox_path, ops)) {
      return failed(outbox_dir(data_dir), "flush");
    }
  }
  JsonObjectRead stored = read_json_object(manifest_file, ops);
  if (stored.error != 0 && !stored.absent()) return left(manifest_file, stored.failure());
  std::string stored_commit =
      stored.object ? json_string_field(*stored.object, "last_commit_id") : "";
  bool later_change = !stored_commit.empty() && stored_commit != commit.commit_id;
  if (!later_change) {
    ManifestLoad loaded = load_manifest_checked(commit.block_id, body_path, ops);
    if (loaded.failed()) return left(loaded.failed_path, ::strerror(loaded.error));
    bool intact = loaded.manifest.exists && !stored.absent();
    std::error_code ec;
    std::uint64_t size = fs::file_size(body_path, ec);
    if (ec && !FileRead::is_absence_error(ec.value())) return left(body_path, ec.message());
    if (!intact && !ec && size == commit.new_size) {
      std::string hash;
      if (!body_hash(body_path, hash)) return false;
      if (hash == commit.physical_body_hash) {
        auto manifest = manifest_from_record(commit, body_path);
        if (!manifest) return left(manifest_file, "the entry list cannot be rebuilt");
        if (!save_manifest(body_path, *manifest, ops)) return failed(manifest_file, "save");
        context_.cache_manifest(*manifest, body_path);
      }
    }
  }
  if (rewrite_outbox && !write_outbox_record(data_dir, commit, ops)) {
    return failed(outbox_record_path(data_dir, commit.commit_id), "write");
  }
  return true;
}

bool JournalRecovery::body_hash(const fs::path& body_path, std::string& hash) {
  FileRead body = read_whole_file(body_path, context_.ops());
  if (!body.bytes) {
    // Gone since its size was read: no body of the commit's.
    if (body.absent()) return true;
    return left(body_path, ::strerror(body.error));
  }
  hash = sha3_256_hex(*body.bytes);
  return true;
}

bool JournalRecovery::failed(const fs::path& path, const char* step) {
  return left(path, std::string(step) + ": " + ::strerror(error_or_eio()));
}

std::optional<BlockManifest> JournalRecovery::manifest_from_record(
    const CommitInfo& c, const fs::path& body_path) const {
  BlockManifest m;
  m.exists = true;
  m.block_id = c.block_id;
  m.consistency_mode = c.consistency_mode;
  m.head_hash = c.new_head_hash;
  m.content_hash = c.content_hash;
  m.state_hash = c.state_hash;
  m.physical_body_hash = c.physical_body_hash;
  m.merkle_root = c.merkle_root.empty() ? c.content_hash : c.merkle_root;
  m.entry_set_root = c.entry_set_root;
  m.size_bytes = c.new_size;
  m.generation = c.generation;
  m.entries_count = c.entries_count;
  m.updated_at_us = c.created_at_us;
  m.origin_node_id = c.origin_node_id;
  m.lease_epoch = c.lease_epoch;
  m.sync_status = c.outbox_required ? "dirty" : "ok";
  m.last_commit_id = c.commit_id;
  m.meta_chain_sealed = is_meta_zone_block(c.block_id) &&
                        (c.meta_chain_sealed || file_ends_with_meta_chain_link(body_path));
  if (c.consistency_mode == kMergeableMode) {
    // The record carries only its own entry: the rest come from the manifest
    // on disk, and the list is used only when it accounts for the body.
    auto recovered = recover_mergeable_entries(c, body_path, context_.ops());
    if (!recovered) return std::nullopt;
    m.generation = recovered->generation;
    m.append_entries = std::move(recovered->entries);
    m.entry_count = m.append_entries.size();
    m.entries_count = m.append_entries.size();
  }
  return m;
}

}  // namespace qel::storage
