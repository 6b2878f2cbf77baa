/*
 * Checks how a JSON settings document is read into SystemSettings and how a change of fees is
 * noticed. Identity fields come from the top level and fees from the nested settings.fees object.
 * Missing or wrongly shaped parts fall back to defaults, while a fee whose text is not plain
 * decimal digits makes parse_system_settings throw. For fee changes, config_change_affects_fees
 * judges a change payload by its changed_keys, and fees_differ compares two SystemSettings
 * directly.
 */
#include "system/system_settings.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qel::system {
namespace {

using nlohmann::json;

json with_fees(json fees) {
  return json{{"config_hash", "h"}, {"settings", {{"fees", std::move(fees)}}}};
}

TEST(ParseSystemSettings, ReadsIdentityFromTopLevelAndFeesFromSettings) {
  // The source and config_epoch inside settings are decoys: reading them from the wrong level
  // would give "ignored" and 100. Among the fees, "002" has to keep its zeros, and the number 3
  // has to come out as text.
  json doc = {
      {"source", "relay-a"},           {"settings_hash", "sh"},
      {"settings_revision", 4},        {"config_epoch", 9},
      {"config_hash", "ch"},           {"effective_at", "2026-01-01"},
      {"certificate_id", "cert-1"},
      {"settings",
       {{"source", "ignored"},
        {"config_epoch", 100},
        {"fees",
         {{"storage_read_per_block", "1"},
          {"storage_write_per_block", "002"},
          {"storage_append_per_entry", 3},
          {"storage_lease_block_day", "40"}}}}}};
  SystemSettings s = parse_system_settings(doc);
  EXPECT_EQ(s.source, "relay-a");
  EXPECT_EQ(s.settings_hash, "sh");
  EXPECT_EQ(s.settings_revision, 4);
  EXPECT_EQ(s.config_epoch, 9);
  EXPECT_EQ(s.config_hash, "ch");
  EXPECT_EQ(s.effective_at, "2026-01-01");
  EXPECT_EQ(s.certificate_id, "cert-1");
  EXPECT_EQ(s.storage_read_per_block, "1");
  EXPECT_EQ(s.storage_write_per_block, "002");
  EXPECT_EQ(s.storage_append_per_entry, "3");
  EXPECT_EQ(s.storage_lease_block_day, "40");
}

TEST(ParseSystemSettings, EpochAndHashFallBackToRevisionAndSettingsHash) {
  // Neither config_epoch nor config_hash is present, so the epoch takes the revision, read as 42
  // from the leading digits of "42abc", and the hash takes settings_hash.
  SystemSettings s = parse_system_settings(json{{"settings_revision", "42abc"}, {"settings_hash", "sh"}});
  EXPECT_EQ(s.config_epoch, 42);
  EXPECT_EQ(s.config_hash, "sh");

  SystemSettings none = parse_system_settings(json{{"settings_revision", 3}});
  EXPECT_EQ(none.config_epoch, 3);
  EXPECT_EQ(none.config_hash, "");
}

TEST(ParseSystemSettings, RevisionReadsLikeIntegerReader) {
  struct Row { json value; std::int64_t revision; };
  // Leading digits count in a string, but a fractional number is not truncated: 42.5 gives 0, not
  // 42. A boolean also gives 0, even when true.
  for (const Row& row : {Row{"42", 42}, Row{"42abc", 42}, Row{"abc", 0}, Row{42.5, 0},
                         Row{true, 0}}) {
    EXPECT_EQ(parse_system_settings(json{{"settings_revision", row.value}}).settings_revision,
              row.revision)
        << row.value.dump();
  }
}

TEST(ParseSystemSettings, NonObjectPartsReadAsDefaults) {
  // The documents go wrong at successive depths: the whole document, then settings, then fees, and
  // last a settings object with no fees at all. A missing fee reads as "0" and not as an empty
  // string, which would not be a valid fee value.
  for (const json& doc : {json(nullptr), json::array({1}), json("text"), json{{"settings", 5}},
                          json{{"settings", {{"fees", "x"}}}}, json{{"settings", json::object()}}}) {
    SystemSettings s = parse_system_settings(doc);
    EXPECT_EQ(s.config_epoch, 0) << doc.dump();
    EXPECT_EQ(s.storage_read_per_block, "0") << doc.dump();
    EXPECT_EQ(s.storage_write_per_block, "0") << doc.dump();
    EXPECT_EQ(s.storage_append_per_entry, "0") << doc.dump();
    EXPECT_EQ(s.storage_lease_block_day, "0") << doc.dump();
  }
}

// read_as is compared only when valid is true. name becomes part of the test name, so it has to be
// unique and made of letters, digits and underscores.
struct FeeCase {
  const char* name;
  json value;
  bool valid;
  std::string read_as;
};

class FeeValues : public ::testing::TestWithParam<FeeCase> {};

// Pairs a JSON key with a pointer to the member it fills, so that one loop can put the same value
// through each fee.
struct FeeField {
  const char* key;
  std::string SystemSettings::*field;
};

constexpr FeeField kFeeFields[] = {
    {"storage_read_per_block", &SystemSettings::storage_read_per_block},
    {"storage_write_per_block", &SystemSettings::storage_write_per_block},
    {"storage_append_per_entry", &SystemSettings::storage_append_per_entry},
    {"storage_lease_block_day", &SystemSettings::storage_lease_block_day},
};

TEST_P(FeeValues, AcceptOnlyDecimalUnitStrings) {
  const FeeCase& c = GetParam();
  for (const FeeField& fee : kFeeFields) {
    // The document holds a single fee, so a throw can only come from the one being tested.
    json doc = with_fees(json{{fee.key, c.value}});
    if (c.valid) {
      EXPECT_EQ(parse_system_settings(doc).*fee.field, c.read_as) << fee.key;
      continue;
    }
    try {
      parse_system_settings(doc);
      // Reached only when parsing did not throw. An exception of another type is not caught below
      // and fails the test as well.
      ADD_FAILURE() << fee.key << " accepted " << c.value.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "system settings fee values must be decimal unit strings");
    }
  }
}

// A fraction, a boolean and null are accepted because they read as zero, but -1 is refused and not
// turned into zero. An empty string is refused too, although a missing fee is fine.
INSTANTIATE_TEST_SUITE_P(
    Table, FeeValues,
    ::testing::Values(FeeCase{"digits", "125", true, "125"},
                      FeeCase{"leading_zeros", "0007", true, "0007"},
                      FeeCase{"integer", 12, true, "12"},
                      FeeCase{"fraction_reads_as_zero", 1.5, true, "0"},
                      FeeCase{"boolean_reads_as_zero", true, true, "0"},
                      FeeCase{"null_reads_as_zero", nullptr, true, "0"},
                      FeeCase{"empty", "", false, ""},
                      FeeCase{"leading_space", " 1", false, ""},
                      FeeCase{"sign", "+1", false, ""},
                      FeeCase{"point", "1.0", false, ""},
                      FeeCase{"exponent", "1e3", false, ""},
                      FeeCase{"negative_integer", -1, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigChangeAffectsFees, Table) {
  struct Row { const char* name; json payload; bool affects; };
  // A payload that does not say clearly what changed counts as affecting fees: not an object, no
  // changed_keys, or changed_keys that is not an array. Once there is an array, one full fee key
  // among others is enough, while "fees" alone does not match.
  const Row rows[] = {
      {"not_object", json::array(), true},
      {"no_changed_keys", json::object(), true},
      {"changed_keys_string", json{{"changed_keys", "fees.storage_read_per_block"}}, true},
      {"empty_array", json{{"changed_keys", json::array()}}, false},
      {"lease_fee", json{{"changed_keys", {"x", "fees.storage_lease_block_day"}}}, true},
      {"append_fee", json{{"changed_keys", {"fees.storage_append_per_entry"}}}, true},
      {"read_fee", json{{"changed_keys", {"fees.storage_read_per_block"}}}, true},
      {"write_fee", json{{"changed_keys", {"fees.storage_write_per_block"}}}, true},
      {"other_keys", json{{"changed_keys", {"limits.x", "fees"}}}, false},
      {"numbers", json{{"changed_keys", {1, 2}}}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(config_change_affects_fees(row.payload), row.affects) << row.name;
  }
}

TEST(FeesDiffer, ComparesOnlyFees) {
  SystemSettings a;
  SystemSettings b;
  // Epoch and source differ while the fees still hold equal defaults, so the first check fails if
  // anything but fees is compared.
  b.config_epoch = 5;
  b.source = "other";
  EXPECT_FALSE(fees_differ(a, b));
  b.storage_lease_block_day = "1";
  EXPECT_TRUE(fees_differ(a, b));
}

}  // namespace
}  // namespace qel::system
