// The record order of append batches: numeric ids by value, the others by
// bytes, and one result for one set of ids whatever order they came in.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business/record_order.h"
#include "tests/support/record_order_oracle.h"

namespace qel::business {
namespace {

std::vector<std::string> sorted_ids(const std::vector<std::string>& ids) {
  std::vector<BatchRecord> records;
  for (const auto& id : ids) records.emplace_back(id, storage::Bytes(id.begin(), id.end()));
  sort_records(records);
  std::vector<std::string> out;
  for (const auto& [id, data] : records) {
    EXPECT_EQ(std::string(data.begin(), data.end()), id) << "data must move with its id";
    out.push_back(id);
  }
  return out;
}

struct NumericCase {
  const char* id;
  bool numeric;
  std::uint64_t value;
};

TEST(NumericRecordId, OnlyShortRunsOfDecimalDigitsAreNumbers) {
  const std::vector<NumericCase> cases = {
      {"7", true, 7},      {"007", true, 7},   {"0", true, 0},     {"9999", true, 9999},
      {"0000", true, 0},   {"02", true, 2},
      // Ids that only begin like a number are texts.
      {"7a", false, 0},    {"1a", false, 0},   {"9x", false, 0},   {" 7", false, 0},
      {"7 ", false, 0},    {"+7", false, 0},   {"-1", false, 0},   {"-0", false, 0},
      {"\t+12", false, 0}, {"1.5", false, 0},  {"10000", false, 0}, {"", false, 0},
      {"a", false, 0},     {"a1", false, 0},   {"+", false, 0},    {"12345", false, 0},
      {"\xd9\xa3", false, 0},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& c : cases) {
    const auto value = numeric_record_id(c.id);
    EXPECT_EQ(value.has_value(), c.numeric) << '"' << c.id << '"';
    if (value && c.numeric) {
      EXPECT_EQ(*value, c.value) << '"' << c.id << '"';
    }
  }
}

struct OrderCase {
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

TEST(SortRecords, KeepsTheOrdersItPromises) {
  const std::vector<OrderCase> cases = {
      {{"10", "2", "1"}, {"1", "2", "10"}},
      {{"b", "a9", "a10"}, {"a10", "a9", "b"}},
      {{"9999", "10000"}, {"10000", "9999"}},
      {{"9999", "-1"}, {"-1", "9999"}},
      // Ids that only begin like numbers sort by bytes: "02" (2) meets the
      // first block, "1a" the second.
      {{"1a", "02"}, {"02", "1a"}},
      {{"9x", "10", "+7", " 5"}, {" 5", "+7", "10", "9x"}},
      {{"10", "9", "b"}, {"9", "10", "b"}},
      // Mixed set on which a pairwise rule cycles: 9 < 10 (values),
      // 10 < 5555555 and 5555555 < 9 (bytes).
      {{"5555555", "10", "9"}, {"5555555", "9", "10"}},
      {{"0", "10000", "9"}, {"0", "10000", "9"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_ids(c.input), c.expected);
}

TEST(SortRecords, EqualValuesFallBackToBytes) {
  EXPECT_EQ(sorted_ids({"01", "1", "001"}), (std::vector<std::string>{"001", "01", "1"}));
}

// Random sets of short numeric, signed, spaced and other ids: the order is
// the README's, every shuffle gives the same result, numeric ids stay in
// (value, bytes) order and the others in byte order.
TEST(SortRecords, ResultDependsOnlyOnTheSetOfIds) {
  std::mt19937 random(20261212);
  const std::string alphabet = "0123456789ab -+";
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> ids;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int i = 0; i < count; ++i) {
      std::string id;
      const int length = static_cast<int>(random() % 7);
      for (int k = 0; k < length; ++k) id += alphabet[random() % alphabet.size()];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    const std::vector<std::string> first = sorted_ids(ids);
    ASSERT_EQ(first.size(), ids.size());
    ASSERT_EQ(first, qel::test::readme_record_order(ids));
    for (int shuffle = 0; shuffle < 5; ++shuffle) {
      std::shuffle(ids.begin(), ids.end(), random);
      ASSERT_EQ(sorted_ids(ids), first);
    }
    const std::string* last_numeric = nullptr;
    const std::string* last_other = nullptr;
    for (const std::string& id : first) {
      if (auto value = numeric_record_id(id)) {
        if (last_numeric != nullptr) {
          const std::uint64_t previous = *numeric_record_id(*last_numeric);
          EXPECT_TRUE(previous < *value || (previous == *value && *last_numeric < id))
              << *last_numeric << " before " << id;
        }
        last_numeric = &id;
      } else {
        if (last_other != nullptr) {
          EXPECT_LT(*last_other, id);
        }
        last_other = &id;
      }
    }
  }
}

}  // namespace
}  // namespace qel::business
