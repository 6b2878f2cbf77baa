/*
 * Builds the JSON replies to block reads and writes, and the details objects of refused or failed
 * changes, from the records the store returns. Success replies start from one manifest state and
 * add the fields of their action. A read reply comes out either as a JSON value or as finished
 * text, and both take their fields from one helper that leaves the body empty. The text form is
 * cut at that empty value and the base64 is encoded between the halves, so the body never passes
 * through the JSON writer.
 */
#include "business/block_replies.h"

#include <string_view>

#include "business/reply_text.h"
#include "protocol/base64.h"
#include "protocol/huge_pages.h"

namespace qel::business {

using nlohmann::json;

json manifest_state(const storage::BlockManifest& manifest) {
  return {
      {"head_hash", manifest.head_hash},
      {"content_hash", manifest.content_hash},
      {"state_hash", manifest.state_hash},
      {"physical_body_hash", manifest.physical_body_hash},
      {"merkle_root", manifest.merkle_root},
      {"entry_set_root", manifest.entry_set_root},
      {"entries_count", manifest.entries_count},
      {"generation", manifest.generation},
      {"sync_status", manifest.sync_status},
  };
}

std::uint64_t largest_read_reply_bytes(std::uint64_t max_block_bytes) {
  // Block and commit ids, six hashes, the counters and the keys.
  constexpr std::uint64_t kOtherFieldsBytes = 2048;
  // Base64 writes four characters for each started group of three bytes, hence the rounding up: 10
  // bytes give 12 / 3 * 4 = 16 characters, and a bound of 2064 bytes.
  return (max_block_bytes + 2) / 3 * 4 + kOtherFieldsBytes;
}

namespace {

// A read's reply with every field but the body's, which is left "".
json read_reply_fields(const std::string& protocol, const std::string& block_id,
                       const storage::ReadResult& result) {
  json reply = manifest_state(result.manifest);
  reply["status"] = "ok";
  reply["protocol"] = protocol;
  reply["action"] = "read";
  reply["block_id"] = block_id;
  reply["bytes"] = result.size;
  reply["free_bytes"] = result.free_bytes;
  // Must stay present and empty: read_reply_frame searches for this exact pair to find where the
  // body goes, while make_read_reply overwrites it.
  reply["data_b64"] = "";
  reply["updated_at_us"] = result.manifest.updated_at_us;
  reply["last_commit_id"] = result.manifest.last_commit_id;
  return reply;
}

}  // namespace

json make_read_reply(const std::string& protocol, const std::string& block_id,
                     const storage::ReadResult& result) {
  json reply = read_reply_fields(protocol, block_id, result);
  reply["data_b64"] = protocol::base64_encode(result.data);
  return reply;
}

ReadReplyFrame read_reply_frame(const std::string& protocol, const std::string& block_id,
                                const storage::ReadResult& result) {
  std::string fields = reply_text(read_reply_fields(protocol, block_id, result));
  // The key's quotes and the empty value's are the writer's own: inside a
  // string every quote is escaped, so this is the field and nothing else.
  constexpr std::string_view kEmptyBody = R"("data_b64":"")";
  // Index of the empty value's closing quote. The pattern is 13 characters long, so a match at 100
  // gives 112: the head keeps 0 to 111, opening quote included, and the tail starts at 112. The
  // search relies on the writer putting no space after the colon.
  const std::size_t body_at = fields.find(kEmptyBody) + kEmptyBody.size() - 1;
  ReadReplyFrame frame;
  // The tail has to be copied out before the resize below cuts it off.
  frame.tail = fields.substr(body_at);
  fields.resize(body_at);
  frame.head = std::move(fields);
  return frame;
}

std::string read_reply_text(const std::string& protocol, const std::string& block_id,
                            const storage::ReadResult& result) {
  const ReadReplyFrame frame = read_reply_frame(protocol, block_id, result);
  // Must equal what the encoder writes, padding included, because the tail is placed straight
  // after it: a 4-byte body takes 8 characters.
  const std::size_t body_chars = (result.data.size() + 2) / 3 * 4;
  std::string text;
  protocol::resize_large(text, frame.head.size() + body_chars + frame.tail.size());
  frame.head.copy(text.data(), frame.head.size());
  protocol::base64_encode_to(result.data.data(), result.data.size(), text.data() + frame.head.size());
  frame.tail.copy(text.data() + frame.head.size() + body_chars, frame.tail.size());
  return text;
}

json read_failure_details(const storage::BlockManifest& manifest) {
  // Either field alone is enough to report the state; with both empty the result is JSON null, not
  // an empty object.
  if (manifest.head_hash.empty() && manifest.sync_status.empty()) return nullptr;
  return {
      {"local_head_hash", manifest.head_hash},
      {"local_generation", manifest.generation},
      {"sync_status", manifest.sync_status},
      {"last_commit_id", manifest.last_commit_id},
  };
}

json make_write_reply(const std::string& protocol, const std::string& block_id,
                      const storage::WriteResult& result) {
  json reply = manifest_state(result.manifest);
  reply["status"] = "ok";
  reply["protocol"] = protocol;
  reply["action"] = "write";
  reply["block_id"] = block_id;
  reply["bytes"] = result.bytes;
  reply["commit_id"] = result.commit.commit_id;
  return reply;
}

namespace {

template <typename Result>
json state_details(const Result& result) {
  // Only an IO_ERROR can hide the state: every other code reports it whatever state_known says,
  // and so does an IO_ERROR met once the state was known.
  if (result.code == protocol::ErrorCode::IO_ERROR && !result.state_known) {
    return json::object();
  }
  return {
      {"current_head_hash", result.current_head_hash},
      {"current_size", result.current_size},
      {"current_generation", result.current_generation},
  };
}

}  // namespace

json current_state_details(const storage::WriteResult& result) { return state_details(result); }

json current_state_details(const storage::AppendResult& result) { return state_details(result); }

json write_failure_details(const storage::WriteResult& result) {
  json details = current_state_details(result);
  // On a shared key the refusal's value replaces the one from the block's state.
  details.update(result.refusal_details);
  return details;
}

}  // namespace qel::business
