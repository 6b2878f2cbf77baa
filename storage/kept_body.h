#pragma once

// The block's old body and manifest, kept under second names while a
// commit runs, so that a commit failing once the new body may be in place
// can put the old one back. Kept from just before the body changes until
// the applied record is durable:
//   <body>.keep.<commit id>           a link to the old body, or an empty
//                                     file when the block had none (not
//                                     for an append written in place)
//   <body>.manifest.keep.<commit id>  a link to the old manifest, if any
// Recovery that finds them beside a record being voided puts them back the
// same way: a commit left staged was never answered ok, and one whose
// applied record was voided was answered with an error. The caller holds
// the block's mutex.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

// Whether the block had a body before the commit (its base).
inline bool had_body_before(const CommitInfo& commit) {
  return commit.base_size != 0 || !commit.base_head_hash.empty();
}

class KeptBody {
 public:
  KeptBody(std::filesystem::path body_path, const std::string& commit_id, const FileOps& ops);

  // Makes the second names (not flushed: the flush of the body's folder
  // after its rename carries them); `with_body` false keeps only the
  // manifest. false when one could not be made; the ones made are removed
  // again.
  bool keep(bool with_body = true);
  // Whether keep() found a body to keep.
  bool had_body() const { return had_body_; }
  // Whether a body kept by keep() is there, and its size (for recovery).
  bool kept(std::uint64_t& size) const;
  // Puts the old body and manifest back in place of the commit's and
  // flushes their folder. `had_body`: the block had a body before (else the
  // commit's body is removed); `manifest_is_new`: the manifest may name the
  // commit (a manifest file is removed only when it does). Again after a
  // part of it failed, it finishes what is left. false when a step failed:
  // the block may then hold either body.
  bool put_back(bool had_body, bool manifest_is_new) const;
  // The same for the manifest alone (an append written in place cuts its
  // body back itself).
  bool put_back_manifest(bool manifest_is_new) const;
  // Whether an old manifest is kept.
  bool kept_manifest() const;
  // Whether the body, or the manifest, is still the file kept (unchanged).
  bool body_unchanged() const;
  bool manifest_unchanged() const;
  // Removes the second names; false when one is left (the recovery of the
  // commit's record removes it).
  bool drop() const;

  // For a second name made here: the body it belongs to and the commit's
  // id; nothing for any other path.
  struct Name {
    std::filesystem::path body_path;
    std::string commit_id;
  };
  static std::optional<Name> name_of(const std::filesystem::path& path);

 private:
  std::filesystem::path body_path_;
  std::filesystem::path kept_body_;
  std::filesystem::path kept_manifest_;
  std::string commit_id_;
  const FileOps& ops_;
  bool had_body_ = false;
};

}  // namespace qel::storage
