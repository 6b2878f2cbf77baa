/*
 * Answers, for a message type, what its action is called, whether it must carry the protocol
 * field, whether it mutates, and which class it belongs to. The facts sit in a constant table
 * indexed by the type's number, so a lookup is one bounds check and one array access. A
 * compile-time check ties each row to its number, and a separate row answers for numbers outside
 * the table.
 */
#include "protocol/action_facts.h"

#include <array>

namespace qel::protocol {
namespace {

using T = MessageType;
using C = ActionClass;
// These four names are plain bools that give the row columns meaning: kOpen or kV3 comes first,
// kMutates or kReads second. kOpen equals kReads and kV3 equals kMutates, so the compiler accepts
// a row with the two columns swapped.
constexpr bool kOpen = false;  // accepted without "protocol":"v3"
constexpr bool kV3 = true;
constexpr bool kMutates = true;
constexpr bool kReads = false;

// One row per action, in number order (checked below).
constexpr std::array<ActionFacts, kMessageTypeCount> kActions = {{
    {T::Signup, "signup", kOpen, kReads, C::none},
    {T::Read, "read", kV3, kReads, C::read},
    {T::ReadBatch, "read_batch", kV3, kReads, C::read},
    {T::ReadBatchAck, "read_batch_ack", kV3, kReads, C::read},
    {T::ReadBatchResume, "read_batch_resume", kV3, kReads, C::read},
    {T::Write, "write", kV3, kMutates, C::write},
    {T::WriteBatch, "write_batch", kV3, kMutates, C::write},
    {T::WriteBatchFinish, "write_batch_finish", kV3, kMutates, C::write},
    {T::AppendEntries, "append_entries", kV3, kMutates, C::append},
    {T::AppendFinish, "append_finish", kV3, kMutates, C::append},
    {T::AppendBatch, "append_batch", kV3, kMutates, C::append},
    {T::AppendBatchFinish, "append_batch_finish", kV3, kMutates, C::append},
    {T::SyncHello, "sync_hello", kV3, kReads, C::none},
    {T::SyncHead, "sync_head", kV3, kReads, C::read},
    {T::SyncPushManifest, "sync_push_manifest", kV3, kMutates, C::write},
    {T::SyncPullPlan, "sync_pull_plan", kV3, kReads, C::read},
    {T::SyncGetChunk, "sync_get_chunk", kV3, kReads, C::read},
    {T::SyncApplyCommit, "sync_apply_commit", kV3, kMutates, C::write},
    {T::SyncAck, "sync_ack", kV3, kReads, C::none},
    {T::SyncClusterSnapshot, "sync_cluster_snapshot", kV3, kReads, C::none},
    {T::SyncCompareRoot, "sync_compare_root", kV3, kReads, C::none},
    {T::SyncCompareFolder, "sync_compare_folder", kV3, kReads, C::none},
    {T::SyncCompareBlock, "sync_compare_block", kV3, kReads, C::none},
    {T::SyncRepairPlan, "sync_repair_plan", kV3, kReads, C::none},
    {T::SyncPeerHello, "sync_peer_hello", kV3, kReads, C::none},
    {T::SyncPeerPing, "sync_peer_ping", kV3, kReads, C::none},
    {T::SyncPrepareCommit, "sync_prepare_commit", kV3, kMutates, C::none},
    {T::SyncPrepareAck, "sync_prepare_ack", kV3, kReads, C::none},
    {T::SyncCommitApply, "sync_commit_apply", kV3, kMutates, C::none},
    {T::SyncApplyAck, "sync_apply_ack", kV3, kReads, C::none},
    {T::SyncCommitAbort, "sync_commit_abort", kV3, kMutates, C::none},
    {T::SyncCommitStatus, "sync_commit_status", kV3, kReads, C::none},
    {T::SyncOutboxPull, "sync_outbox_pull", kV3, kMutates, C::none},
    {T::SyncPeerInventory, "sync_peer_inventory", kV3, kReads, C::none},
    {T::SyncLeaseObserve, "sync_lease_observe", kV3, kReads, C::none},
    {T::Heartbeat, "heartbeat", kOpen, kReads, C::none},
    {T::Ping, "ping", kOpen, kReads, C::none},
    {T::GetWalletId, "get_wallet_id", kOpen, kReads, C::none},
}};

// Compares only each row's type with its index; names, flags and classes are not checked. If the
// Signup and Read rows changed places, index 0 would hold number 1 and the build would stop.
constexpr bool rows_in_number_order() {
  for (std::uint32_t i = 0; i < kActions.size(); ++i) {
    if (static_cast<std::uint32_t>(kActions[i].type) != i) return false;
  }
  return true;
}
static_assert(rows_in_number_order(), "the row of each action sits at its number");

// Kept outside the array, whose rows must match their indexes. It requires the protocol field and
// is marked as not mutating.
constexpr ActionFacts kUnknown = {T::Unknown, "unknown", kV3, kReads, C::none};

}  // namespace

// The reference points at a constant with static storage, so callers may keep it.
const ActionFacts& action_facts(MessageType type) {
  // Unsigned, so one upper-bound comparison is enough: Write is 5 and gets the sixth row, while a
  // number equal to the table size already gets kUnknown.
  const auto index = static_cast<std::uint32_t>(type);
  return index < kActions.size() ? kActions[index] : kUnknown;
}

}  // namespace qel::protocol
