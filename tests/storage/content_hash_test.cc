/*
 * Pins the digests to fixed hex constants and checks the one-pass hash routines against the
 * single-purpose ones. The constants feed each other: the content digest of "hello" goes into the
 * state digest and into the commit used for the id tests, so a change to its format fails several
 * tests at once. linear_commit() supplies a filled base commit, and the second id test overrides
 * fields of it before hashing.
 */
#include "storage/content_hash.h"

#include <gtest/gtest.h>

#include "storage/durable_file.h"
#include "tests/storage/store_test_data.h"
#include "tests/storage/temp_dir.h"

namespace qel::storage {
namespace {

using test::bytes_of;
using test::meta_chain_link;

// Expected digests were computed once with the OpenSSL command line, e.g.
//   printf 'qel-storage-block-content-v1|linear|hello' | openssl dgst -sha3-256
// and the state hash with the content hash spliced in:
//   printf 'qel-storage-block-state-v1|linear|0123456789abcdef%s51abc' $C | openssl dgst -sha3-256
constexpr const char* kEmpty = "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a";
constexpr const char* kHello = "3338be694f50c5f338814986cdf0686453a888b84f424d792af4b9202398f392";
// Differs from kHello for the same five bytes because the content hash puts a format and mode
// prefix in front of the body.
constexpr const char* kHelloContent = "fdf65b8e926d8ecab5ed483cf515d30eb48e87db1fc309d3d2f040fc70fdcf0a";
// The tail "51abc" of the hashed text is size 5, generation 1 and commit id "abc", run together
// without separators.
constexpr const char* kHelloState = "bac5b21d97456a0ed0c7462637123bd18840e3c586ae6afe8f55e10c600c9eaa";


TEST(ContentHashTest, DigestsMatchIndependentComputation) {
  EXPECT_EQ(sha3_256_hex(Bytes{}), kEmpty);
  EXPECT_EQ(sha3_256_hex(bytes_of("hello")), kHello);
  EXPECT_EQ(linear_content_hash(bytes_of("hello")), kHelloContent);
  EXPECT_EQ(linear_state_hash("0123456789abcdef", kHelloContent, 5, 1, "abc"), kHelloState);
}

// Both hashes from one pass equal each computed on its own: from memory and
// from a file (with bytes after it), for bodies that end inside, at and
// beyond a read piece.
TEST(ContentHashTest, OnePassGivesBothLinearHashes) {
  test::TempDir dir;
  // The sizes sit around 128 KiB: empty, well inside, exactly 131072, one byte over, and 307200,
  // which is two full pieces plus 45056 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{128 * 1024},
                           std::size_t{128 * 1024 + 1}, std::size_t{300 * 1024}}) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const LinearHashes in_memory = linear_hashes(body);
    EXPECT_EQ(in_memory.physical, sha3_256_hex(body)) << size;
    EXPECT_EQ(in_memory.content, linear_content_hash(body)) << size;

    const auto file = dir.path() / "body";
    ASSERT_TRUE(atomic_write_file(file, body));
    // The tail is hashed as if it followed the file, which itself stays unchanged. At size 0 the
    // digests cover only these five bytes; at 128 KiB the tail starts right at a piece boundary.
    const Bytes tail = bytes_of("+tail");
    Bytes whole = body;
    whole.insert(whole.end(), tail.begin(), tail.end());
    const LinearHashes from_file = linear_file_hashes(file, tail);
    EXPECT_EQ(from_file.physical, sha3_256_hex(whole)) << size;
    EXPECT_EQ(from_file.content, linear_content_hash(whole)) << size;
  }
  // The loop compares functions only with each other; this ties the one-pass result to a pinned
  // digest.
  EXPECT_EQ(linear_hashes(bytes_of("hello")).content, kHelloContent);
  // An unreadable file gives empty strings, which cannot be confused with an empty file, whose
  // digest is a full hex string.
  const LinearHashes missing = linear_file_hashes(dir.path() / "absent");
  EXPECT_TRUE(missing.physical.empty() && missing.content.empty());
}

TEST(ContentHashTest, ToHexWritesTwoLowercaseDigitsPerByte) {
  // 0x0a and 0x00 show that leading zeros are kept, so the output length is twice the byte count.
  const std::uint8_t bytes[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(to_hex(bytes, 3), "0aff00");
}

TEST(ContentHashTest, RecomputeLinearHashesFillsEveryField) {
  BlockManifest m;
  // Id, generation and commit id are inputs of the state hash, so they must be set before the call
  // and match those behind kHelloState.
  m.block_id = "0123456789abcdef";
  m.generation = 1;
  m.last_commit_id = "abc";
  // Starts as a mergeable manifest with entries, so the checks below can show that the switch to
  // linear clears what belongs to the other mode.
  m.consistency_mode = kMergeableMode;
  m.entry_count = 3;
  m.append_entries.resize(3);
  m.entry_set_root = "x";
  recompute_linear_hashes(m, bytes_of("hello"));
  EXPECT_EQ(m.consistency_mode, "linear");
  EXPECT_EQ(m.size_bytes, 5u);
  EXPECT_EQ(m.head_hash, kHello);
  EXPECT_EQ(m.physical_body_hash, kHello);
  EXPECT_EQ(m.content_hash, kHelloContent);
  EXPECT_EQ(m.merkle_root, kHelloContent);
  EXPECT_EQ(m.state_hash, kHelloState);
  EXPECT_FALSE(m.entry_count.has_value());
  EXPECT_TRUE(m.append_entries.empty());
  EXPECT_TRUE(m.entry_set_root.empty());
}

CommitInfo linear_commit() {
  CommitInfo c;
  c.block_id = "0123456789abcdef";
  c.op = "write_full";
  c.new_head_hash = kHello;
  c.content_hash = kHelloContent;
  c.physical_body_hash = kHello;
  c.new_size = 5;
  c.body_hash = kHello;
  c.merkle_root = kHelloContent;
  c.generation = 1;
  c.origin_node_id = "local";
  c.client_microtimestamp = 1700000000000000;
  // Not part of the canonical text: changing them must not change the id.
  c.state_hash = "ignored";
  c.created_at_us = 42;
  c.billing_nonce_id = "nonce";
  c.payload_ref = "sync/chunks/x";
  c.status = "applied_local";
  return c;
}

// Canonical text hashed with openssl, one printf per case:
//   printf 'storage-sync-v1\n0123456789abcdef\nwrite_full\nlinear\n\n0\n%s\n...open\n' ...
TEST(ContentHashTest, CommitIdOfLinearCommitMatchesCanonicalText) {
  CommitInfo c = linear_commit();
  EXPECT_EQ(compute_commit_id(c),
            "be0e2a6fc9e450c5562350c9a028681854a419689fa515f48ba872e5c94f3874");
  // linear_commit() sets neither a replication policy nor the seal flag, so this ending comes from
  // the defaults; the last field is newline-terminated too.
  EXPECT_TRUE(canonical_commit_text(c).ends_with("\nstrict\nopen\n"));
}

TEST(ContentHashTest, CommitIdCoversSealAndMergeableEntry) {
  CommitInfo c = linear_commit();
  c.op = "append";
  c.consistency_mode = kMergeableMode;
  c.base_head_hash = kHello;
  c.base_size = 5;
  c.new_size = 10;
  c.entry_set_root = "root";
  c.entries_count = 2;
  c.generation = 3;
  c.origin_node_id = "node-a";
  c.client_microtimestamp = 7;
  c.lease_epoch = 4;
  c.fencing_token = "tok";
  c.replication_policy = "strict_quorum";
  c.meta_chain_sealed = true;
  AppendEntry e;
  e.entry_hash = "e1";
  e.payload_hash = "p1";
  e.parents = {"a", "b"};
  e.offset = 99;  // not covered
  e.commit_id = "zzz";
  c.mergeable_entry = e;
  // One digest covers all the overrides together, so a mismatch does not tell which field moved;
  // printing canonical_commit_text(c) does.
  EXPECT_EQ(compute_commit_id(c),
            "13c2d60c1dc63002453d0eaa637589aa28653365ac1ec79dc1519d455455949e");
}

}  // namespace
}  // namespace qel::storage
