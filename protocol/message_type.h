#pragma once

#include <cstdint>
#include <string_view>

namespace qel::protocol {

// The action vocabulary. The number is an action's identity inside the node
// (handler registration, the row of its facts in protocol/action_facts.h);
// the name returned by message_type_name is its identity on the wire.
// Unknown stands for every name outside the table and is never registered.
enum class MessageType : std::uint32_t {
  Signup = 0,
  Read = 1,
  ReadBatch = 2,
  ReadBatchAck = 3,
  ReadBatchResume = 4,
  Write = 5,
  WriteBatch = 6,
  WriteBatchFinish = 7,
  AppendEntries = 8,
  AppendFinish = 9,
  AppendBatch = 10,
  AppendBatchFinish = 11,
  SyncHello = 12,
  SyncHead = 13,
  SyncPushManifest = 14,
  SyncPullPlan = 15,
  SyncGetChunk = 16,
  SyncApplyCommit = 17,
  SyncAck = 18,
  SyncClusterSnapshot = 19,
  SyncCompareRoot = 20,
  SyncCompareFolder = 21,
  SyncCompareBlock = 22,
  SyncRepairPlan = 23,
  SyncPeerHello = 24,
  SyncPeerPing = 25,
  SyncPrepareCommit = 26,
  SyncPrepareAck = 27,
  SyncCommitApply = 28,
  SyncApplyAck = 29,
  SyncCommitAbort = 30,
  SyncCommitStatus = 31,
  SyncOutboxPull = 32,
  SyncPeerInventory = 33,
  SyncLeaseObserve = 34,
  Heartbeat = 35,
  Ping = 36,
  GetWalletId = 37,
  Unknown = 38,
};

// Number of real actions (0..37).
inline constexpr std::uint32_t kMessageTypeCount = 38;

// The wire name ("signup", "read_batch", ...); Unknown and every larger
// value give "unknown". Pure; any thread.
std::string_view message_type_name(MessageType type);

// The action whose name equals these bytes exactly (case-sensitive, no
// trimming); anything else, "" and "unknown" included, gives Unknown.
// The lookup table is built once on first use, safely under concurrency.
MessageType parse_message_type(std::string_view name);

// False for the four actions that are also accepted without
// "protocol":"v3" (signup, heartbeat, ping, get_wallet_id); true for every
// other value, Unknown included.
bool message_type_requires_protocol(MessageType type);

}  // namespace qel::protocol
