/*
 * Pins down how a list of append entries becomes the body and hashes of a mergeable block. A
 * comparison ranks two entries, the ordering uses it to place parents before children, the rebuild
 * lays the payloads out in that order, and the root and manifest hashes are taken over entries and
 * body. Expected values come from hand-worked lists, spelled-out hash inputs and a slow reference
 * ordering run on random graphs. The random tests use fixed seeds, so a failing case can be met
 * again.
 */
#include "storage/mergeable_entries.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "storage/content_hash.h"
#include "tests/storage/store_test_data.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::h;

// Arguments left out take equal values in every entry, so a case is decided by the fields it
// names. Offset, size, payload hash and commit id stay at their defaults.
AppendEntry entry(std::string hash, std::vector<std::string> parents = {},
                  std::uint64_t hlc = 0, std::uint64_t client = 0,
                  std::string node = "n") {
  AppendEntry e;
  e.entry_hash = std::move(hash);
  e.parents = std::move(parents);
  e.origin_hlc = hlc;
  e.client_microtimestamp = client;
  e.origin_node_id = std::move(node);
  return e;
}

std::vector<std::string> hashes_of(const std::vector<AppendEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.entry_hash);
  return out;
}

// The placement rule written the slow way: each pass recomputes the ready set
// and takes its least member (every pending entry when none is ready).
std::vector<std::string> reference_order(const std::vector<AppendEntry>& list) {
  std::map<std::string, AppendEntry> pending;
  for (const auto& e : list) {
    // emplace ignores a key already present, so the first of a repeated hash wins. Entries with an
    // empty hash never take part.
    if (!e.entry_hash.empty()) pending.emplace(e.entry_hash, e);
  }
  std::vector<std::string> out;
  while (!pending.empty()) {
    std::vector<const AppendEntry*> ready;
    for (const auto& [hash, e] : pending) {
      bool waits = false;
      // A parent holds an entry back only while it is itself pending. One that is not in the list
      // never does; an entry naming itself as parent always waits, until the fallback below.
      for (const auto& p : e.parents) waits = waits || pending.count(p) != 0;
      if (!waits) ready.push_back(&e);
    }
    // Only a cycle gets here. Letting every pending entry compete means each pass still places
    // one, so the loop ends.
    if (ready.empty()) {
      for (const auto& [hash, e] : pending) ready.push_back(&e);
    }
    const AppendEntry* least = ready.front();
    for (const AppendEntry* e : ready) {
      if (append_entry_less(*e, *least)) least = e;
    }
    out.push_back(least->entry_hash);
    pending.erase(least->entry_hash);
  }
  return out;
}

// The parents are joined in the order given, not sorted, so the same parents in another order make
// another key.
TEST(ParentsKey, EachParentFollowedByComma) {
  EXPECT_EQ(parents_key(std::vector<std::string>{}), "");
  EXPECT_EQ(parents_key(std::vector<std::string>{"p1"}), "p1,");
  EXPECT_EQ(parents_key(std::vector<std::string>{"p1", "p2"}), "p1,p2,");
  EXPECT_NE(parents_key(std::vector<std::string>{"b", "a"}),
            parents_key(std::vector<std::string>{"a", "b"}));
}

// Where an earlier field should decide, the first entry has hash "z" and the second "a", so a
// comparison that went by hash too soon would fail.
struct LessCase {
  const char* name;
  AppendEntry first;   // expected to come first
  AppendEntry second;
};

class AppendEntryLessTest : public ::testing::TestWithParam<LessCase> {};

// Checked both ways round, so a comparison that answers true for both orders fails too.
TEST_P(AppendEntryLessTest, DecidesAtFirstDifference) {
  const auto& c = GetParam();
  EXPECT_TRUE(append_entry_less(c.first, c.second));
  EXPECT_FALSE(append_entry_less(c.second, c.first));
}

// The cases follow the order of the fields: parents key, hlc, client time, node, hash. In
// SmallerHlc, 1 beats 2 although the client times, 9 and 0, point the other way. In the last case
// 0x80 must follow 0x7f; compared as signed characters it would be -128 and come first.
INSTANTIATE_TEST_SUITE_P(
    Fields, AppendEntryLessTest,
    ::testing::Values(
        LessCase{"ParentPrefixFirst", entry("z", {"x"}), entry("a", {"x", "y"})},
        LessCase{"NoParentsBeforeParents", entry("z", {}), entry("a", {"x"})},
        LessCase{"SmallerHlc", entry("z", {}, 1, 9), entry("a", {}, 2, 0)},
        LessCase{"SmallerClientTime", entry("z", {}, 1, 1), entry("a", {}, 1, 2)},
        LessCase{"SmallerNode", entry("z", {}, 1, 1, "a"), entry("a", {}, 1, 1, "b")},
        LessCase{"SmallerHash", entry("a", {}, 1, 1, "n"), entry("b", {}, 1, 1, "n")},
        LessCase{"BytesCompareUnsigned", entry("a", {}, 0, 0, "\x7f"),
                 entry("a", {}, 0, 0, "\x80")}),
    [](const auto& info) { return std::string(info.param.name); });

// Sorting with a comparison that breaks these rules is undefined behaviour. Each field has two or
// three possible values, so ties are frequent and the later fields get to decide.
TEST(AppendEntryLess, IsAStrictWeakOrderingOnRandomEntries) {
  std::mt19937 rng(7);
  auto pick = [&](std::initializer_list<const char*> options) {
    std::vector<const char*> v(options);
    return std::string(v[rng() % v.size()]);
  };
  std::vector<AppendEntry> entries;
  for (int i = 0; i < 60; ++i) {
    AppendEntry e = entry(pick({"", "a", "b"}), {}, rng() % 2, rng() % 2,
                          pick({"", "n"}));
    if (rng() % 2) e.parents.push_back(pick({"a", "b"}));
    // These fields vary too because entries that differ in nothing else must still be ranked, or
    // nodes could order the same set differently.
    e.payload_hash = pick({"", "p"});
    e.size_bytes = rng() % 2;
    e.commit_id = pick({"", "c"});
    e.offset = rng() % 2;
    entries.push_back(e);
  }
  auto less = append_entry_less;
  for (const auto& a : entries) {
    EXPECT_FALSE(less(a, a));
    for (const auto& b : entries) {
      EXPECT_FALSE(less(a, b) && less(b, a));
      // Totality: records that neither precedes are the same record.
      EXPECT_TRUE(less(a, b) || less(b, a) || a == b);
      // Transitivity, over all 60 * 60 * 60 triples.
      for (const auto& c : entries) {
        EXPECT_FALSE(less(a, b) && less(b, c) && !less(a, c));
      }
    }
  }
}

// The fields follow a fixed prefix with no separator between them; the parents go in as their key,
// "p1,p2,", and the numbers as decimal text. Swapping the parents therefore changes the hash.
TEST(AppendEntryHash, HashesTheConcatenatedFields) {
  const std::string expected = sha3_256_hex(std::string_view(
      "qel-storage-append-entry-v1|0123456789abcdefpayp1,p2,1234node"));
  EXPECT_EQ(append_entry_hash("0123456789abcdef", "pay", {"p1", "p2"}, 12, 34,
                              "node"),
            expected);
  EXPECT_NE(append_entry_hash("0123456789abcdef", "pay", {"p2", "p1"}, 12, 34,
                              "node"),
            expected);
}

// The hlc values 1, 9 and 5 would give c, a, b. Each pass has just one ready entry, so the parent
// links decide instead.
TEST(OrderAppendEntries, ParentsBeforeChildrenWhateverTheListOrder) {
  std::vector<AppendEntry> list = {entry("c", {"b"}, 1), entry("b", {"a"}, 9),
                                   entry("a", {}, 5)};
  EXPECT_EQ(hashes_of(order_append_entries(list)),
            (std::vector<std::string>{"a", "b", "c"}));
}

// "zz" is not in the list, so both named entries are ready at once. The empty parents key of b
// sorts before "zz,", which puts b first despite its larger hlc.
TEST(OrderAppendEntries, UnknownParentDoesNotDelayAndEmptyHashIsDropped) {
  std::vector<AppendEntry> list = {entry("b", {}, 2), entry("a", {"zz"}, 1),
                                   entry("", {}, 0)};
  EXPECT_EQ(hashes_of(order_append_entries(list)),
            (std::vector<std::string>{"b", "a"}));  // "" parents key sorts first
}

TEST(OrderAppendEntries, RepeatedHashKeepsTheFirst) {
  std::vector<AppendEntry> list = {entry("a", {}, 1), entry("a", {}, 2)};
  auto ordered = order_append_entries(list);
  ASSERT_EQ(ordered.size(), 1u);
  EXPECT_EQ(ordered[0].origin_hlc, 1u);
}

// Placing b frees a, whose parent it was, so a follows as the one ready entry. s waits for itself
// and goes last, when it is the only one left.
TEST(OrderAppendEntries, CyclePlacesTheLeastPendingEntryFirst) {
  std::vector<AppendEntry> list = {entry("b", {"a"}, 1), entry("a", {"b"}, 1),
                                   entry("s", {"s"}, 0)};
  // Nothing is ready: all three compete; "a," < "b," < "s," by parents key.
  EXPECT_EQ(hashes_of(order_append_entries(list)),
            (std::vector<std::string>{"b", "a", "s"}));
}

TEST(OrderAppendEntries, MatchesThePassByPassRuleOnRandomGraphs) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 12);
    std::vector<AppendEntry> list;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> parents;
      const int parent_count = static_cast<int>(rng() % 3);
      for (int p = 0; p < parent_count; ++p) {
        // Entries are named h0 to hn and parents h0 to h(n+1), so the highest parent name is never
        // in the list.
        parents.push_back("h" + std::to_string(rng() % (n + 2)));  // may dangle or cycle
      }
      list.push_back(entry("h" + std::to_string(rng() % (n + 1)), parents,
                           rng() % 3, rng() % 2, rng() % 2 ? "x" : "y"));
    }
    const auto expected = reference_order(list);
    // The reference keeps the first of a repeated hash too, so compare on the
    // list as given and on a shuffled copy without repeats.
    EXPECT_EQ(hashes_of(order_append_entries(list)), expected);
    // Without repeats the result must not depend on list order. Repeats go before the shuffle,
    // which could otherwise bring a different record of the same hash to the front.
    std::vector<AppendEntry> unique;
    std::set<std::string> seen;
    for (const auto& e : list) {
      if (seen.insert(e.entry_hash).second) unique.push_back(e);
    }
    std::shuffle(unique.begin(), unique.end(), rng);
    EXPECT_EQ(hashes_of(order_append_entries(unique)), expected);
  }
}

// An entry whose payload already lies in the body at the given offset. With no payload text its
// hash stays empty, and the rebuild then skips the hash check.
AppendEntry stored(std::string hash, std::uint64_t offset, std::uint64_t size,
                   std::uint64_t hlc, const std::string& payload = "") {
  AppendEntry e = entry(std::move(hash), {}, hlc);
  e.offset = offset;
  e.size_bytes = size;
  if (!payload.empty()) e.payload_hash = sha3_256_hex(std::string_view(payload));
  return e;
}

// a (hlc 1) goes before b (hlc 2), and c follows both parents. The payloads are 2, 3 and 1 bytes
// long, so the new offsets are 0, 2 and 5.
TEST(RebuildMergeableBody, OrdersPayloadsAndSetsOffsets) {
  Bytes body = bytes_of("bbbaa");  // stored out of order on purpose
  std::vector<AppendEntry> list = {stored("b", 0, 3, 2, "bbb"),
                                   stored("a", 3, 2, 1, "aa")};
  AppendEntry added = entry("c", {"a", "b"}, 3);
  added.payload_hash = sha3_256_hex(std::string_view("C"));
  list.push_back(added);
  std::vector<AppendEntry> ordered;
  // The same body is passed as input and output, so the rebuild must not overwrite bytes it has
  // yet to copy. The payload of the added entry comes from the separate argument, as the old body
  // does not hold it.
  ASSERT_TRUE(rebuild_mergeable_body(body, list, added, bytes_of("C"), body, ordered));
  EXPECT_EQ(std::string(body.begin(), body.end()), "aabbbC");
  ASSERT_EQ(hashes_of(ordered), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ordered[1].offset, 2u);
  EXPECT_EQ(ordered[2].offset, 5u);
  EXPECT_EQ(ordered[2].size_bytes, 1u);
}

struct RebuildCase {
  const char* name;
  std::uint64_t offset;
  std::uint64_t size;
  std::string payload_hash_of;  // "" leaves the payload hash empty
  bool ok;
};

class RebuildMergeableBodyTest : public ::testing::TestWithParam<RebuildCase> {};

// The default AppendEntry stands for no added entry, so the payload of e has to come from the old
// body.
TEST_P(RebuildMergeableBodyTest, ChecksBoundsAndPayloadHash) {
  const auto& c = GetParam();
  const Bytes body = bytes_of("abcd");
  AppendEntry e = stored("e", c.offset, c.size, 1);
  if (!c.payload_hash_of.empty()) {
    e.payload_hash = sha3_256_hex(std::string_view(c.payload_hash_of));
  }
  Bytes out;
  std::vector<AppendEntry> ordered;
  EXPECT_EQ(rebuild_mergeable_body(body, {e}, AppendEntry{}, {}, out, ordered), c.ok);
}

// The body is 4 bytes long: 2 + 2 just fits and 3 + 2 does not. Offset 5 is refused even with
// nothing to read. In SizeWouldWrap, 1 plus the largest 64-bit value wraps to 0, so a plain check
// of the sum against 4 would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildMergeableBodyTest,
    ::testing::Values(
        RebuildCase{"ExactlyAtEnd", 2, 2, "cd", true},
        RebuildCase{"OneBeyondEnd", 3, 2, "", false},
        RebuildCase{"OffsetBeyondEnd", 5, 0, "", false},
        RebuildCase{"SizeWouldWrap", 1, ~std::uint64_t{0}, "", false},
        RebuildCase{"PayloadChanged", 0, 2, "zz", false},
        RebuildCase{"EmptyPayloadHashUnchecked", 0, 2, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RebuildMergeableBody, EmptyListGivesEmptyBody) {
  // Starts with content to show that the output is replaced, not appended to.
  Bytes out = bytes_of("junk");
  std::vector<AppendEntry> ordered;
  EXPECT_TRUE(rebuild_mergeable_body({}, {}, AppendEntry{}, {}, out, ordered));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ordered.empty());
}

// Hashes are sorted, repeats and empty ones dropped, and neighbours paired level by level. With
// the three leaves a, b and c, the last has no partner and is paired with itself. The empty list
// has its own fixed root.
TEST(EntrySetRoot, MerkleTreeOverSortedDistinctHashes) {
  const std::string d = "qel-storage-entry-set-root-v1|";
  EXPECT_EQ(entry_set_root({}), h(d + "empty"));
  EXPECT_EQ(entry_set_root({entry("x")}), h(d + "leaf|x"));
  const std::string l1 = h(d + "leaf|a"), l2 = h(d + "leaf|b"), l3 = h(d + "leaf|c");
  const std::string expected =
      h(d + "node|" + h(d + "node|" + l1 + l2) + h(d + "node|" + l3 + l3));
  EXPECT_EQ(entry_set_root({entry("c"), entry("a"), entry("b"), entry("a"), entry("")}),
            expected);
}

TEST(RecomputeMergeableHashes, ContentCoversEntriesStateCoversGeneration) {
  BlockManifest m;
  m.block_id = "0123456789abcdef";
  m.append_entries = {entry("a"), entry("a"), entry("")};
  // Generation, entry count and body length are all 3 here, so the expected strings show how many
  // numbers are hashed but not their order.
  m.generation = 3;
  m.last_commit_id = "c";
  const Bytes body = bytes_of("xyz");
  recompute_mergeable_hashes(m, body);
  EXPECT_EQ(m.consistency_mode, "mergeable_append");
  EXPECT_EQ(m.entries_count, 3u);  // every entry counts
  EXPECT_EQ(m.entry_count, std::optional<std::uint64_t>(3));
  EXPECT_EQ(m.head_hash, sha3_256_hex(body));
  EXPECT_EQ(m.physical_body_hash, m.head_hash);
  EXPECT_EQ(m.content_hash, h("qel-storage-block-content-v1|mergeable|0123456789abcdef" +
                              m.entry_set_root + "33"));
  EXPECT_EQ(m.state_hash, h("qel-storage-block-state-v1|mergeable|0123456789abcdef" +
                            m.content_hash + "333c"));
  EXPECT_EQ(m.merkle_root, m.content_hash);

  // The content hash covers neither the generation nor the raw bytes, so it stays the same. The
  // new generation moves the state hash, and the new bytes move the head hash.
  BlockManifest other = m;
  other.generation = 4;
  recompute_mergeable_hashes(other, bytes_of("abc"));  // same size, other bytes
  EXPECT_EQ(other.content_hash, m.content_hash);
  EXPECT_NE(other.state_hash, m.state_hash);
  EXPECT_NE(other.head_hash, m.head_hash);
}

}  // namespace
}  // namespace qel::storage
