#include "protocol/message_type.h"

#include <array>
#include <unordered_map>

namespace qel::protocol {
namespace {

constexpr std::array<std::string_view, kMessageTypeCount> kNames = {
    "signup",
    "read",
    "read_batch",
    "read_batch_ack",
    "read_batch_resume",
    "write",
    "write_batch",
    "write_batch_finish",
    "append_entries",
    "append_finish",
    "append_batch",
    "append_batch_finish",
    "sync_hello",
    "sync_head",
    "sync_push_manifest",
    "sync_pull_plan",
    "sync_get_chunk",
    "sync_apply_commit",
    "sync_ack",
    "sync_cluster_snapshot",
    "sync_compare_root",
    "sync_compare_folder",
    "sync_compare_block",
    "sync_repair_plan",
    "sync_peer_hello",
    "sync_peer_ping",
    "sync_prepare_commit",
    "sync_prepare_ack",
    "sync_commit_apply",
    "sync_apply_ack",
    "sync_commit_abort",
    "sync_commit_status",
    "sync_outbox_pull",
    "sync_peer_inventory",
    "sync_lease_observe",
    "heartbeat",
    "ping",
    "get_wallet_id",
};

using NameTable = std::unordered_map<std::string_view, MessageType>;

const NameTable& name_table() {
  // Function-local static: built once, concurrent first calls are safe.
  static const NameTable table = [] {
    NameTable t;
    t.reserve(kNames.size());
    for (std::uint32_t i = 0; i < kNames.size(); ++i) t.emplace(kNames[i], static_cast<MessageType>(i));
    return t;
  }();
  return table;
}

}  // namespace

std::string_view message_type_name(MessageType type) {
  const auto index = static_cast<std::uint32_t>(type);
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

MessageType parse_message_type(std::string_view name) {
  const auto& table = name_table();
  const auto it = table.find(name);
  return it == table.end() ? MessageType::Unknown : it->second;
}

bool message_type_requires_protocol(MessageType type) {
  switch (type) {
    case MessageType::Signup:
    case MessageType::Heartbeat:
    case MessageType::Ping:
    case MessageType::GetWalletId:
      return false;
    default:
      return true;
  }
}

}  // namespace qel::protocol
