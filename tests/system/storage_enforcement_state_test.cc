/*
 * Checks how blocklist entries turn into allow or refuse decisions for reads, writes and appends
 * on a block id. Tests load a document into a StorageEnforcementState through replace_blocklist
 * and then ask evaluate, with block_entry supplying entries that differ only in the fields under
 * test. Together they fix which entries are kept, which mix of action and flag refuses access,
 * which entry wins for a repeated id, and that a new document replaces the old one as a whole,
 * even under a concurrent reader.
 */
#include "system/storage_enforcement_state.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qel::system {
namespace {

constexpr EnforcementOperation kRead = EnforcementOperation::read;

// Fixes target_type to "block", so a test about filtering has to overwrite it. delete_payload is
// not set here and keeps the default of BlocklistEntry.
BlocklistEntry block_entry(std::string id, DirectiveAction action, bool block_future,
                           std::string reason = "R", std::string tombstone = "T") {
  BlocklistEntry e;
  e.target_type = "block";
  e.target_id = std::move(id);
  e.action = action;
  e.block_future_interaction = block_future;
  e.reason_code = std::move(reason);
  e.tombstone_id = std::move(tombstone);
  return e;
}

TEST(StorageEnforcementState, FreshStateAllowsEverything) {
  StorageEnforcementState state;
  EnforcementDecision d = state.evaluate("0123456789abcdef", EnforcementOperation::write);
  EXPECT_TRUE(d.allowed);
  EXPECT_FALSE(d.delete_tombstone_active);
  EXPECT_EQ(d.reason_code, "");
  EXPECT_EQ(d.tombstone_id, "");
}

TEST(StorageEnforcementState, DecisionFollowsActionAndFlag) {
  struct Row {
    DirectiveAction action;
    bool block_future;
    bool delete_payload;
    bool allowed;
    bool tombstone;
  };
  // BLOCKLIST_ADD and QUARANTINE refuse only when block_future is set, DELETE_TOMBSTONE refuses
  // either way, and DELETE_ATTESTATION and the raw value 7 allow even with the flag on.
  // delete_payload does not refuse by itself: the QUARANTINE row that sets it without block_future
  // is still allowed.
  const Row rows[] = {
      {DirectiveAction::BLOCKLIST_ADD, false, false, true, false},
      {DirectiveAction::BLOCKLIST_ADD, true, false, false, false},
      {DirectiveAction::QUARANTINE, false, true, true, false},
      {DirectiveAction::QUARANTINE, true, false, false, false},
      {DirectiveAction::DELETE_TOMBSTONE, false, false, false, true},
      {DirectiveAction::DELETE_TOMBSTONE, true, true, false, true},
      {DirectiveAction::DELETE_ATTESTATION, true, true, true, false},
      {static_cast<DirectiveAction>(7), true, false, true, false},
  };
  for (const Row& row : rows) {
    StorageEnforcementState state;
    BlocklistEntry entry = block_entry("aaaaaaaaaaaaaaaa", row.action, row.block_future, "LEGAL", "t-9");
    entry.delete_payload = row.delete_payload;
    state.replace_blocklist(BlocklistDocument{"", {entry}});
    for (EnforcementOperation op : {EnforcementOperation::read, EnforcementOperation::write,
                                    EnforcementOperation::append}) {
      EnforcementDecision d = state.evaluate("aaaaaaaaaaaaaaaa", op);
      // The trace covers only checks that follow it in this scope, so it has to come before them
      // to name the failing action and operation.
      SCOPED_TRACE(directive_action_name(row.action) + " op " + std::to_string(static_cast<int>(op)));
      EXPECT_EQ(d.allowed, row.allowed);
      EXPECT_EQ(d.delete_tombstone_active, row.tombstone);
      // Reason and tombstone id are reported for allowed decisions too, so a filled reason_code
      // does not mean that access was refused.
      EXPECT_EQ(d.reason_code, "LEGAL");
      EXPECT_EQ(d.tombstone_id, "t-9");
    }
    EXPECT_EQ(state.has_delete_tombstone("aaaaaaaaaaaaaaaa"), row.tombstone);
  }
}

TEST(StorageEnforcementState, KeepsOnlyExactBlockTargetsWithIds) {
  // All five entries are DELETE_TOMBSTONE, which refuses access once kept, so an allowed result
  // proves that the entry was dropped.
  BlocklistEntry capital = block_entry("a1", DirectiveAction::DELETE_TOMBSTONE, false);
  capital.target_type = "Block";
  BlocklistEntry object = block_entry("a2", DirectiveAction::DELETE_TOMBSTONE, false);
  object.target_type = "object";
  BlocklistEntry untyped = block_entry("a3", DirectiveAction::DELETE_TOMBSTONE, false);
  untyped.target_type = "";
  BlocklistEntry no_id = block_entry("", DirectiveAction::DELETE_TOMBSTONE, false);
  BlocklistEntry kept = block_entry("a4", DirectiveAction::DELETE_TOMBSTONE, false);

  StorageEnforcementState state;
  state.replace_blocklist(BlocklistDocument{"", {capital, object, untyped, no_id, kept}});
  for (const char* id : {"a1", "a2", "a3", ""}) EXPECT_TRUE(state.evaluate(id, kRead).allowed) << id;
  EXPECT_FALSE(state.evaluate("a4", kRead).allowed);
  EXPECT_TRUE(state.evaluate("A4", kRead).allowed);  // no case folding
  EXPECT_TRUE(state.evaluate("a4 ", kRead).allowed);
}

TEST(StorageEnforcementState, LaterEntryForSameBlockWinsAndReplaceClears) {
  StorageEnforcementState state;
  // The refusing entry comes first and the harmless one last, so an "earliest wins" or "strictest
  // wins" rule would refuse "b" and fail here.
  state.replace_blocklist(BlocklistDocument{
      "", {block_entry("b", DirectiveAction::DELETE_TOMBSTONE, false, "first"),
           block_entry("b", DirectiveAction::BLOCKLIST_ADD, false, "second")}});
  EnforcementDecision d = state.evaluate("b", kRead);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason_code, "second");

  state.replace_blocklist(BlocklistDocument{"", {block_entry("c", DirectiveAction::DELETE_TOMBSTONE, false)}});
  // "b" was already allowed before this replace, so only the empty reason, in place of "second",
  // shows that its entry is gone.
  EXPECT_EQ(state.evaluate("b", kRead).reason_code, "");
  EXPECT_FALSE(state.evaluate("c", kRead).allowed);

  state.replace_blocklist(BlocklistDocument{});
  EXPECT_TRUE(state.evaluate("c", kRead).allowed);
}

// A reader racing with replacements sees the old list or the new one, never
// an empty or half-filled map: both lists refuse both blocks.
TEST(StorageEnforcementState, EvaluateNeverSeesPartialReplace) {
  StorageEnforcementState state;
  BlocklistDocument a{"", {block_entry("x", DirectiveAction::DELETE_TOMBSTONE, false),
                           block_entry("y", DirectiveAction::BLOCKLIST_ADD, true)}};
  BlocklistDocument b{"", {block_entry("y", DirectiveAction::DELETE_TOMBSTONE, false),
                           block_entry("x", DirectiveAction::QUARANTINE, true)}};
  // Loaded before the writer starts, since a fresh state allows everything and the reader would
  // count that as a partial list.
  state.replace_blocklist(a);
  std::atomic<bool> reader_done{false};
  std::thread writer([&] {
    // Starts with b because a is already loaded, then alternates for as long as the reader is
    // looping.
    for (int i = 0; !reader_done; ++i) state.replace_blocklist(i % 2 ? a : b);
  });
  int allowed_seen = 0;
  for (int i = 0; i < 20000; ++i) {
    if (state.evaluate("x", EnforcementOperation::write).allowed) ++allowed_seen;
    if (state.evaluate("y", EnforcementOperation::append).allowed) ++allowed_seen;
  }
  // Has to be set before join, or the writer loop would not end and join would wait forever.
  reader_done = true;
  writer.join();
  EXPECT_EQ(allowed_seen, 0);
}

}  // namespace
}  // namespace qel::system
