/*
 * Fixes the numeric id, the name and the protocol requirement of every action in one table and
 * checks the lookup functions against it. Each row is taken from id to name and back from name to
 * id, so a mistake in either direction fails. A second test covers values and names outside the
 * table, which must all end up as the unknown type.
 */
#include "protocol/message_type.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qel::protocol {
namespace {

struct ActionRow {
  std::uint32_t id;
  std::string_view name;
  bool needs_protocol;
};

// The action table as clients and peers see it.
constexpr ActionRow kActions[] = {
    {0, "signup", false},
    {1, "read", true},
    {2, "read_batch", true},
    {3, "read_batch_ack", true},
    {4, "read_batch_resume", true},
    {5, "write", true},
    {6, "write_batch", true},
    {7, "write_batch_finish", true},
    {8, "append_entries", true},
    {9, "append_finish", true},
    {10, "append_batch", true},
    {11, "append_batch_finish", true},
    {12, "sync_hello", true},
    {13, "sync_head", true},
    {14, "sync_push_manifest", true},
    {15, "sync_pull_plan", true},
    {16, "sync_get_chunk", true},
    {17, "sync_apply_commit", true},
    {18, "sync_ack", true},
    {19, "sync_cluster_snapshot", true},
    {20, "sync_compare_root", true},
    {21, "sync_compare_folder", true},
    {22, "sync_compare_block", true},
    {23, "sync_repair_plan", true},
    {24, "sync_peer_hello", true},
    {25, "sync_peer_ping", true},
    {26, "sync_prepare_commit", true},
    {27, "sync_prepare_ack", true},
    {28, "sync_commit_apply", true},
    {29, "sync_apply_ack", true},
    {30, "sync_commit_abort", true},
    {31, "sync_commit_status", true},
    {32, "sync_outbox_pull", true},
    {33, "sync_peer_inventory", true},
    {34, "sync_lease_observe", true},
    {35, "heartbeat", false},
    {36, "ping", false},
    {37, "get_wallet_id", false},
};

TEST(ActionTable, EveryActionRoundTripsBetweenNameAndId) {
  // An action added to the count without a row here stops the build, so the loop below cannot
  // silently miss it.
  static_assert(std::size(kActions) == kMessageTypeCount);
  for (const auto& row : kActions) {
    SCOPED_TRACE(std::string(row.name));
    // The id is cast straight to the enum, which ties the enumerator values to the numbers in the
    // table; renumbering one fails here.
    const auto type = static_cast<MessageType>(row.id);
    EXPECT_EQ(message_type_name(type), row.name);
    EXPECT_EQ(parse_message_type(row.name), type);
    EXPECT_EQ(message_type_requires_protocol(type), row.needs_protocol);
  }
}

TEST(ActionTable, UnknownValuesAndNames) {
  EXPECT_EQ(message_type_name(MessageType::Unknown), "unknown");
  EXPECT_EQ(message_type_name(static_cast<MessageType>(100)), "unknown");
  // An unrecognised action is treated as one that needs the protocol member, unlike the four rows
  // marked false.
  EXPECT_TRUE(message_type_requires_protocol(MessageType::Unknown));
  // Matching is exact: other case, surrounding blanks, a mere prefix such as "sync" and a longer
  // name are all refused. Even the text "unknown" is no action name.
  for (std::string_view name : {"unknown", "", "Ping", "PING", " ping", "ping ", "read\n",
                                "sync", "write_batch_finish_"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(parse_message_type(name), MessageType::Unknown);
  }
  // Exact byte length: an embedded zero does not end the name.
  EXPECT_EQ(parse_message_type(std::string_view("ping\0", 5)), MessageType::Unknown);
}

}  // namespace
}  // namespace qel::protocol
