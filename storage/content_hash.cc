/*
 * Computes the SHA3-256 hashes, as lowercase hex, that identify block bodies, linear block state
 * and commits. Bytes from memory or from a file go through one small hasher, and a failure
 * surfaces as an empty string instead of an exception. For a linear block the body yields a
 * physical hash and a domain-prefixed content hash; these go into the manifest, whose state hash
 * is then derived from the content hash, size, generation and last commit id. Commit ids come
 * separately, from a canonical text of the commit's fields.
 */
#include "storage/content_hash.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "storage/mergeable_entries.h"

namespace qel::storage {

namespace {

// One SHA3-256 computation; any failed step poisons it and yields "".
class Sha3 {
 public:
  Sha3() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha3_256(), nullptr) == 1;
  }
  void update(const void* data, std::size_t length) {
    // An empty vector may give a null data pointer, so zero lengths never reach OpenSSL; they
    // leave the digest unchanged.
    if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
  }
  void update(std::string_view text) { update(text.data(), text.size()); }
  void fail() { ok_ = false; }
  // Finalises the context, so it must be the last call on the object.
  std::string hex() {
    if (!ok_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1 || length != 32) return {};
    return to_hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace

// High nibble first, with leading zeros kept: byte 0x0a becomes "0a", so a 32-byte digest is
// always 64 characters.
std::string to_hex(const std::uint8_t* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string sha3_256_hex(const std::uint8_t* data, std::size_t length) {
  Sha3 sha;
  sha.update(data, length);
  return sha.hex();
}

std::string sha3_256_hex(std::string_view text) {
  return sha3_256_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string sha3_256_hex(const Bytes& bytes) { return sha3_256_hex(bytes.data(), bytes.size()); }

namespace {

// Sets only how much is read or hashed at a time; the digests do not depend on it.
constexpr std::size_t kFilePiece = 128 * 1024;

// Feeds the file's bytes, in pieces, to `each`; false when it cannot be
// read.
template <typename Each>
bool read_file_pieces(const std::filesystem::path& file, Each each) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::vector<char> piece(kFilePiece);
  // The last read usually comes up short and sets eof and fail, but its bytes are still passed on
  // before the loop ends: a 300 KiB file arrives as 128, 128 and 44 KiB.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    each(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets failbit as well, so only badbit tells a real read error from a normal
  // finish.
  return !in.bad();
}

}  // namespace

// Hashes prefixes, file and trailing bytes as one unbroken sequence, with no separators. An
// unreadable file gives "", which differs from the hash of an empty file.
std::string sha3_256_file_hex(const std::vector<std::string>& prefixes,
                              const std::filesystem::path& file, const Bytes& trailing) {
  Sha3 sha;
  for (const auto& prefix : prefixes) sha.update(prefix);
  if (!read_file_pieces(file, [&](const char* data, std::size_t n) { sha.update(data, n); })) {
    return {};
  }
  sha.update(trailing.data(), trailing.size());
  return sha.hex();
}

LinearHashes linear_hashes(const Bytes& body) {
  Sha3 physical, content;
  content.update(kLinearContentDomain);
  // Piece by piece, so each piece is hashed twice while it is in cache.
  for (std::size_t at = 0; at < body.size(); at += kFilePiece) {
    const std::size_t n = std::min(kFilePiece, body.size() - at);
    physical.update(body.data() + at, n);
    content.update(body.data() + at, n);
  }
  return {physical.hex(), content.hex()};
}

// Gives the same pair as linear_hashes over the file's bytes followed by `trailing`, without
// holding the file in memory. Both hashes are empty when the file cannot be read.
LinearHashes linear_file_hashes(const std::filesystem::path& file, const Bytes& trailing) {
  Sha3 physical, content;
  content.update(kLinearContentDomain);
  const bool read = read_file_pieces(file, [&](const char* data, std::size_t n) {
    physical.update(data, n);
    content.update(data, n);
  });
  if (!read) return {};
  physical.update(trailing.data(), trailing.size());
  content.update(trailing.data(), trailing.size());
  return {physical.hex(), content.hex()};
}

// Must stay equal to the content half of linear_hashes: same domain prefix, then the body.
std::string linear_content_hash(const Bytes& body) {
  Sha3 sha;
  sha.update(kLinearContentDomain);
  sha.update(body.data(), body.size());
  return sha.hex();
}

std::string linear_state_hash(const std::string& block_id, const std::string& content_hash,
                              std::uint64_t size, std::uint64_t generation,
                              const std::string& last_commit_id) {
  std::string text(kLinearStateDomain);
  text += block_id;
  text += content_hash;
  text += std::to_string(size);
  text += std::to_string(generation);
  text += last_commit_id;
  return sha3_256_hex(text);
}

void recompute_linear_hashes(BlockManifest& m, const Bytes& body) {
  set_linear_hashes(m, body.size(), linear_hashes(body));
}

// Clears the entry-set fields, since a linear block has none, and mirrors the physical hash into
// the head and the content hash into the merkle root. The block id, generation and last commit id
// must already be set, because the reseal at the end reads them.
void set_linear_hashes(BlockManifest& m, std::uint64_t size, const LinearHashes& hashes) {
  m.consistency_mode = kLinearMode;
  m.size_bytes = size;
  m.entries_count = 0;
  m.entry_count.reset();
  m.append_entries.clear();
  m.entry_set_root.clear();
  m.physical_body_hash = hashes.physical;
  m.head_hash = m.physical_body_hash;
  m.content_hash = hashes.content;
  m.merkle_root = m.content_hash;
  reseal_linear_state(m);
}

// Needs only manifest fields, so a changed generation or last commit id can be resealed without
// rehashing the body.
void reseal_linear_state(BlockManifest& m) {
  m.state_hash = linear_state_hash(m.block_id, m.content_hash, m.size_bytes, m.generation,
                                   m.last_commit_id);
}

// Field order and spelling are part of the commit id, so changing either changes the ids computed
// for existing commits. An empty field still takes its own line, which keeps later ones in
// position. Status, payload_ref and outbox_required are left out, so the journal can set them
// without altering the id.
std::string canonical_commit_text(const CommitInfo& c) {
  std::string text;
  auto line = [&text](const std::string& value) {
    text += value;
    text += '\n';
  };
  line("storage-sync-v1");
  line(c.block_id);
  line(c.op);
  line(c.consistency_mode);
  line(c.base_head_hash);
  line(std::to_string(c.base_size));
  line(c.new_head_hash);
  line(c.content_hash);
  line(c.physical_body_hash);
  line(std::to_string(c.new_size));
  line(c.body_hash);
  line(c.merkle_root);
  line(c.entry_set_root);
  line(std::to_string(c.entries_count));
  line(std::to_string(c.generation));
  line(c.origin_node_id);
  line(std::to_string(c.client_microtimestamp));
  line(std::to_string(c.lease_epoch));
  line(c.fencing_token);
  line(c.replication_policy);
  line(c.meta_chain_sealed ? "meta_chain_sealed" : "open");
  // A commit without an entry ends at the seal line; one with an entry gets three more.
  if (c.mergeable_entry) {
    line(c.mergeable_entry->entry_hash);
    line(c.mergeable_entry->payload_hash);
    line(parents_key(*c.mergeable_entry));
  }
  return text;
}

std::string compute_commit_id(const CommitInfo& commit) {
  return sha3_256_hex(canonical_commit_text(commit));
}

}  // namespace qel::storage
