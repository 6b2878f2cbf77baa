/*
 * Pins down when the in-memory config state accepts an update and what a refused one leaves alone.
 * apply_settings() brings a whole set of settings, advance() just a new epoch, hash, cursor and
 * certificate; both are held to the same ordering rule, and snapshot() shows the result. A table
 * tries that rule from one fixed starting point, separate tests cover the fresh state and what
 * either call overwrites, and the last test races advance() on four threads.
 */
#include "system/network_config_runtime_state.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::system {
namespace {

// Epoch and revision share one value, and both hashes another, so two arguments describe an
// update. The source, certificate and read fee are recognisable marks that later tests look for to
// see whether they survived.
SystemSettings settings_of(std::int64_t epoch, std::string hash) {
  SystemSettings s;
  s.config_epoch = epoch;
  s.settings_revision = epoch;
  s.config_hash = hash;
  s.settings_hash = hash;
  s.source = "relay";
  s.certificate_id = "own-cert";
  s.storage_read_per_block = "7";
  return s;
}

TEST(NetworkConfigRuntimeState, FreshStateIsUninitialisedWithZeroFees) {
  NetworkConfigRuntimeState state;
  NetworkConfigSnapshot snap = state.snapshot();
  EXPECT_FALSE(snap.initialised);
  EXPECT_EQ(snap.event_cursor, 0);
  EXPECT_EQ(snap.settings.config_epoch, 0);
  EXPECT_EQ(snap.settings.config_hash, "");
  // Fees are held as text, so a zero fee is "0" and not an empty string.
  EXPECT_EQ(snap.settings.storage_lease_block_day, "0");
}

// Rows run against a state holding epoch 5, hash "A", cursor 10.
struct AcceptanceCase {
  const char* name;
  // Picks the call under test: advance() when true, apply_settings() otherwise.
  bool use_advance;
  std::int64_t epoch;
  std::string hash;
  std::int64_t cursor;
  std::string certificate;
  // Used by the apply_settings() branch alone; advance() has no such argument, and its rows leave
  // this false.
  bool require_certificate;
  bool accepted;
};

class AcceptanceRule : public ::testing::TestWithParam<AcceptanceCase> {
 protected:
  // If this first update were refused, the fatal assertion would keep the test body from running,
  // so no row is judged against a wrong start.
  void SetUp() override { ASSERT_TRUE(state_.apply_settings(settings_of(5, "A"), 10, "", false)); }
  NetworkConfigRuntimeState state_;
};

TEST_P(AcceptanceRule, AcceptsOnlyInOrder) {
  const AcceptanceCase& c = GetParam();
  NetworkConfigSnapshot before = state_.snapshot();
  bool accepted = c.use_advance
                      ? state_.advance(c.epoch, c.hash, c.cursor, c.certificate)
                      : state_.apply_settings(settings_of(c.epoch, c.hash), c.cursor,
                                              c.certificate, c.require_certificate);
  ASSERT_EQ(accepted, c.accepted);
  NetworkConfigSnapshot after = state_.snapshot();
  if (accepted) {
    EXPECT_EQ(after.settings.config_epoch, c.epoch);
    EXPECT_EQ(after.settings.config_hash, c.hash);
    EXPECT_EQ(after.event_cursor, c.cursor);
  } else {
    // A refusal must be complete: an update turned down for its cursor, for example, may not leave
    // its epoch or hash behind.
    EXPECT_EQ(after.settings.config_epoch, before.settings.config_epoch);
    EXPECT_EQ(after.settings.config_hash, before.settings.config_hash);
    EXPECT_EQ(after.event_cursor, before.event_cursor);
    EXPECT_EQ(after.settings.certificate_id, before.settings.certificate_id);
  }
}

// At the held epoch 5 the hash must match and the cursor may not fall below 10: "A" at 12 passes,
// "B" at 12 does not, and "AA" shows that a matching prefix is not enough. A greater epoch may
// bring a new hash, yet epoch 6 with cursor 9 is refused because the cursor would go back. Epoch 4
// fails even with cursor 20.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptanceRule,
    ::testing::Values(
        AcceptanceCase{"same_epoch_same_hash_cursor_forward", false, 5, "A", 12, "", false, true},
        AcceptanceCase{"same_epoch_same_hash_same_cursor", true, 5, "A", 10, "c", false, true},
        AcceptanceCase{"same_epoch_other_hash", false, 5, "B", 12, "", false, false},
        AcceptanceCase{"same_epoch_longer_hash", true, 5, "AA", 12, "c", false, false},
        AcceptanceCase{"greater_epoch_cursor_back", false, 6, "B", 9, "", false, false},
        AcceptanceCase{"greater_epoch_same_cursor", true, 6, "B", 10, "c", false, true},
        AcceptanceCase{"smaller_epoch", false, 4, "A", 20, "", false, false},
        AcceptanceCase{"negative_epoch", false, -1, "A", 20, "", false, false},
        AcceptanceCase{"empty_hash", false, 6, "", 20, "", false, false},
        AcceptanceCase{"negative_cursor", true, 6, "B", -1, "c", false, false},
        AcceptanceCase{"required_certificate_missing", false, 6, "B", 11, "", true, false},
        AcceptanceCase{"required_certificate_given", false, 6, "B", 11, "c", true, true},
        AcceptanceCase{"advance_without_certificate", true, 6, "B", 11, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkConfigRuntimeState, FreshStateAcceptsEpochZeroWithHash) {
  NetworkConfigRuntimeState state;
  // Epoch 0 equals the fresh state's epoch, and "h" differs from its empty hash, so the same-epoch
  // rule alone would refuse this. A state that is not yet initialised has to be exempt from it.
  EXPECT_TRUE(state.apply_settings(settings_of(0, "h"), 0, "", false));
  EXPECT_TRUE(state.snapshot().initialised);
}

TEST(NetworkConfigRuntimeState, AdvanceWithoutCertificateRefusedEvenWhenFresh) {
  NetworkConfigRuntimeState state;
  // Being fresh waives the comparison with the old hash, not the need for a certificate.
  EXPECT_FALSE(state.advance(1, "h", 1, ""));
  EXPECT_FALSE(state.snapshot().initialised);
}

TEST(NetworkConfigRuntimeState, ApplySettingsKeepsOwnCertificateUnlessOneIsGiven) {
  NetworkConfigRuntimeState state;
  ASSERT_TRUE(state.apply_settings(settings_of(1, "h"), 0, "", false));
  // An empty certificate argument leaves the id that came inside the settings; a given one
  // replaces it, as the second update shows.
  EXPECT_EQ(state.snapshot().settings.certificate_id, "own-cert");
  ASSERT_TRUE(state.apply_settings(settings_of(2, "h2"), 1, "event-cert", true));
  EXPECT_EQ(state.snapshot().settings.certificate_id, "event-cert");
}

TEST(NetworkConfigRuntimeState, AdvanceReplacesIdentityOnlyAndKeepsFees) {
  NetworkConfigRuntimeState state;
  ASSERT_TRUE(state.apply_settings(settings_of(1, "h"), 3, "", false));
  ASSERT_TRUE(state.advance(4, "h4", 8, "cert-4"));
  SystemSettings s = state.snapshot().settings;
  // The one epoch argument sets both revision and epoch, and the one hash both hashes. Source and
  // read fee still come from the settings applied at epoch 1.
  EXPECT_EQ(s.settings_revision, 4);
  EXPECT_EQ(s.config_epoch, 4);
  EXPECT_EQ(s.settings_hash, "h4");
  EXPECT_EQ(s.config_hash, "h4");
  EXPECT_EQ(s.certificate_id, "cert-4");
  EXPECT_EQ(s.source, "relay");
  EXPECT_EQ(s.storage_read_per_block, "7");
  EXPECT_EQ(state.snapshot().event_cursor, 8);
}

// Racing updates from many threads must leave epoch and cursor at the
// maximum offered: the test and the update are one step.
TEST(NetworkConfigRuntimeState, ConcurrentUpdatesNeverGoBack) {
  NetworkConfigRuntimeState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      for (std::int64_t i = 1; i <= 500; ++i) {
        // The largest offer is 500 * 4 + 3 = 2003. Epoch, cursor and hash derive from the same
        // number, so parts of two different updates would show as a mismatch at the end.
        std::int64_t epoch = i * 4 + t;
        // The result is ignored, since a thread that has fallen behind is rightly refused.
        state.advance(epoch, "h" + std::to_string(epoch), epoch, "c");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  NetworkConfigSnapshot snap = state.snapshot();
  EXPECT_EQ(snap.settings.config_epoch, 2003);
  EXPECT_EQ(snap.event_cursor, 2003);
  EXPECT_EQ(snap.settings.config_hash, "h2003");
}

}  // namespace
}  // namespace qel::system
