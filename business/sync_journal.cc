/*
 * Answers two peer requests from the JSON files of the replication journal: what is recorded of
 * one commit, and a page of outbox records. The commit status is read in the calling thread, where
 * a file that gives no object becomes null and a default word stands in for it. The outbox walk is
 * handed to the store, and a completion callback turns the JSON it brings back into a reply or an
 * error. Both paths bound size twice: a file's length before it is read, and the serialized text
 * before it is sent or kept.
 */
#include "business/sync_journal.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "business/reply_text.h"
#include "protocol/json_fields.h"
#include "storage/block_layout.h"
#include "storage/sync_records.h"

namespace qel::business {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::ErrorCode;

namespace {

// Applies when the request yields no usable "limit"; a limit of 0 is a value and stays 0.
constexpr std::uint64_t kDefaultOutboxLimit = 100;

// The file's JSON value when it holds an object, else null.
json object_or_null(const fs::path& path) {
  std::optional<json> value = storage::read_json_object_file(path);
  return value ? std::move(*value) : json(nullptr);
}

// The file's object as object_or_null reads it, unless the file is longer
// than `max_bytes`: it is then not read, and `too_large` is set.
json object_within(const fs::path& path, std::size_t max_bytes, bool& too_large) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A failed size query, as for a missing file, does not count as too large: the read below then
  // decides. The flag is set here and never cleared, so one flag can serve several calls.
  if (!ec && size > max_bytes) {
    too_large = true;
    return nullptr;
  }
  return object_or_null(path);
}

// The member as a string; a member of another type throws (a malformed
// journal record is an internal error, not an answer).
std::string member_or(const json& record, const char* key, const char* fallback) {
  // A null record, left by a file that gave no object, takes the fallback just as an object
  // without the key does.
  if (!record.is_object() || !record.contains(key)) return fallback;
  return record.at(key).get<std::string>();
}

}  // namespace

SyncJournal::SyncJournal(const StorageConfig& storage, std::string node_id,
                         storage::BlockStore& store, std::size_t max_reply_bytes)
    : storage_(storage),
      node_id_(std::move(node_id)),
      store_(store),
      max_reply_bytes_(max_reply_bytes) {}

void SyncJournal::handle_sync_commit_status(std::shared_ptr<Request> session,
                                            const json& request) {
  const std::string commit_id = protocol::json_value_string(request, "commit_id", "");
  if (commit_id.empty()) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, "sync_commit_status", "",
                            reason_details("missing commit_id"));
  }
  // The id becomes a file name in three directories: only its own form.
  if (!storage::is_valid_commit_id(commit_id)) {
    return send_error_reply(session, ErrorCode::INVALID_INPUT, "sync_commit_status", "",
                            reason_details("invalid commit_id"));
  }
  const std::string& data_dir = storage_.data_dir;
  bool too_large = false;
  const json commit =
      object_within(storage::commit_record_path(data_dir, commit_id), max_reply_bytes_, too_large);
  const json outbox =
      object_within(storage::outbox_record_path(data_dir, commit_id), max_reply_bytes_, too_large);
  // Not const like the two above, because the whole value is moved into the reply while the others
  // give up one member each.
  json quorum = object_within(storage::sync_root(data_dir) / "quorum_acks" / (commit_id + ".json"),
                              max_reply_bytes_, too_large);
  // One check covers the three reads. It has to come before the reply is built, since an oversized
  // record is null by now and would be reported as "unknown" or "none".
  if (too_large) {
    return send_reply_too_large(session, "sync_commit_status", "", max_reply_bytes_);
  }
  std::string text = reply_text({{"action", "sync_commit_status"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"node_id", node_id_},
                                 {"commit_id", commit_id},
                                 {"commit_status", member_or(commit, "status", "unknown")},
                                 {"outbox_status", member_or(outbox, "outbox_status", "none")},
                                 {"quorum", std::move(quorum)}});
  // The quorum file is copied whole, and its numbers may come out longer
  // than they were written.
  if (text.size() > max_reply_bytes_) {
    return send_reply_too_large(session, "sync_commit_status", "", max_reply_bytes_);
  }
  session->reply_text(text);
}

void SyncJournal::handle_sync_outbox_pull(std::shared_ptr<Request> session,
                                          const json& request) {
  // No limit gives 100, 5000 gives 1000, and 0 stays 0, for which the walk still reads one file.
  const std::uint64_t limit = std::min(
      protocol::json_value_uint(request, "limit").value_or(kDefaultOutboxLimit), kMaxOutboxRecords);
  // The walk captures copies of what it needs and neither this object nor the session. The
  // completion owns the session pointer, which keeps the session alive until the answer is given.
  store_.read_files(
      "collect_outbox",
      [limit, dir = storage::outbox_dir(storage_.data_dir), node_id = node_id_,
       max_reply_bytes = max_reply_bytes_] {
        // The reply's keys beside "items" take well under this.
        constexpr std::size_t kEnvelopeBytes = 1024;
        // The subtraction is unsigned, so a reply limit of 1024 or less must give the records 0
        // bytes instead of wrapping round to a huge allowance. A limit of 5000 leaves them 3976.
        OutboxPage page =
            collect_outbox(dir, limit, kMaxOutboxEntries,
                           max_reply_bytes > kEnvelopeBytes ? max_reply_bytes - kEnvelopeBytes : 0);
        // The walk hands over nothing but JSON, so its failures travel as objects with "status"
        // "error", and the completion maps them to error codes.
        if (!page.ok) {
          return json{{"status", "error"},
                      {"error", "IO_ERROR"},
                      {"details", {{"reason", "outbox unreadable"}, {"error", page.error}}}};
        }
        if (page.too_large) {
          return json{{"status", "error"},
                      {"error", "PAYLOAD_TOO_LARGE"},
                      {"records_that_fit", page.fitting}};
        }
        // Counted before the reply is built, because the items are moved out ahead of "returned".
        const std::size_t returned = page.items.size();
        return json{{"action", "sync_outbox_pull"},
                    {"protocol", "v3"},
                    {"status", "ok"},
                    {"node_id", node_id},
                    {"items", std::move(page.items)},
                    {"returned", returned}};
      },
      [session = std::move(session), max_reply_bytes = max_reply_bytes_](json reply) {
        if (reply.value("status", "") == "ok") return session->reply(reply);
        const std::string error = reply.value("error", "");
        // Refused by the store's queue, too long for one message, or the
        // walk failed.
        if (error == "SERVICE_UNAVAILABLE") {
          return send_error_reply(session, ErrorCode::SERVICE_UNAVAILABLE, "sync_outbox_pull",
                                  "", reason_details("store queue full"));
        }
        if (error == "PAYLOAD_TOO_LARGE") {
          return send_reply_too_large(session, "sync_outbox_pull", "", max_reply_bytes,
                                      {{"records_that_fit", reply["records_that_fit"]}});
        }
        // Takes every remaining error, with a default reason when the object carries no "details".
        send_error_reply(session, ErrorCode::IO_ERROR, "sync_outbox_pull", "",
                         reply.value("details", json{{"reason", "outbox unreadable"}}));
      });
}

SyncJournal::OutboxPage SyncJournal::collect_outbox(const fs::path& dir, std::uint64_t limit,
                                                    std::size_t max_entries,
                                                    std::size_t max_bytes) {
  OutboxPage page;
  const auto fail = [&page](const std::error_code& ec) {
    page.ok = false;
    page.error = ec.message();
    page.items = json::array();
    return page;
  };
  // The count has to be read before the items are replaced by an empty array.
  const auto too_large = [&page] {
    page.too_large = true;
    page.fitting = page.items.size();
    page.items = json::array();
    return page;
  };
  std::size_t bytes = 0;
  std::error_code ec;
  // For a missing directory ec can be set as well, so the not_found test has to come before the
  // test of ec.
  const fs::file_status status = fs::status(dir, ec);
  // No outbox yet: nothing waits to be replicated.
  if (status.type() == fs::file_type::not_found) return page;
  if (ec) return fail(ec);
  if (!fs::is_directory(status)) return fail(std::make_error_code(std::errc::not_a_directory));

  fs::directory_iterator entries(dir, ec);
  if (ec) return fail(ec);
  std::size_t looked_at = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(ec);
    if (++looked_at > max_entries) break;
    const fs::directory_entry& entry = *entries;
    // The per-entry checks use their own error codes, so a file that vanishes after being listed
    // is skipped and does not fail the walk.
    std::error_code type_error;
    // Temporary files of the store's atomic writes end in ".tmp.<suffix>".
    if (!entry.is_regular_file(type_error) || entry.path().extension() != ".json") continue;
    std::error_code size_error;
    // On failure file_size returns the largest value of its type, which would pass for an
    // oversized file; hence the second test.
    if (entry.file_size(size_error) > max_bytes && !size_error) return too_large();
    json record = object_or_null(entry.path());
    if (record.is_object()) {
      // The extra byte is the comma. With max_bytes 100, records of 40, 40 and 30 bytes bring the
      // sum to 41, 82 and 113, so the third is refused and `fitting` is 2.
      bytes += reply_text(record).size() + 1;
      if (bytes > max_bytes) return too_large();
      page.items.push_back(std::move(record));
    }
    if (page.items.size() >= limit) break;
  }
  // An increment that fails turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error is picked up here.
  if (ec) return fail(ec);
  return page;
}

}  // namespace qel::business
