#include "storage/kept_body.h"

#include <errno.h>
#include <fcntl.h>

#include <string_view>

#include "storage/block_layout.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"

namespace qel::storage {

namespace fs = std::filesystem;

namespace {

bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool unlinked(const fs::path& path, const FileOps& ops) {
  return ops.unlink(path.c_str()) == 0 || FileRead::is_absence_error(errno);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Whether the manifest file names `commit_id` as its last commit (into
// `named`: one torn past reading counts as the commit's, the only one
// written since); false when it exists but cannot be read.
bool names_commit(const fs::path& manifest, const std::string& commit_id, const FileOps& ops,
                  bool& named) {
  JsonObjectRead read = read_json_object(manifest, ops);
  named = manifest_names_commit(read, commit_id) || (!read.object && read.error == 0);
  return read.object || read.error == 0 || read.absent();
}

}  // namespace

KeptBody::KeptBody(fs::path body_path, const std::string& commit_id, const FileOps& ops)
    : body_path_(std::move(body_path)),
      kept_body_(body_path_.string() + ".keep." + commit_id),
      kept_manifest_(manifest_path(body_path_).string() + ".keep." + commit_id),
      commit_id_(commit_id),
      ops_(ops) {}

bool KeptBody::keep(bool with_body) {
  had_body_ = with_body && ops_.link(body_path_.c_str(), kept_body_.c_str()) == 0;
  if (with_body && !had_body_) {
    if (!FileRead::is_absence_error(errno)) return false;
    // No body: an empty file says so, for recovery to find.
    const int fd = ops_.open(kept_body_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    if (fd < 0 || ops_.close(fd) != 0) {
      drop();
      return false;
    }
  }
  const fs::path manifest = manifest_path(body_path_);
  if (ops_.link(manifest.c_str(), kept_manifest_.c_str()) != 0 &&
      !FileRead::is_absence_error(errno)) {
    drop();
    return false;
  }
  return true;
}

bool KeptBody::kept(std::uint64_t& size) const {
  std::error_code ec;
  size = fs::file_size(kept_body_, ec);
  return !ec;
}

bool KeptBody::kept_manifest() const { return is_there(kept_manifest_); }

bool KeptBody::body_unchanged() const { return same_file(body_path_, kept_body_); }

bool KeptBody::manifest_unchanged() const {
  return same_file(manifest_path(body_path_), kept_manifest_);
}

bool KeptBody::put_back(bool had_body, bool manifest_is_new) const {
  // The manifest first: while the kept body is there, a later attempt still
  // finds the commit to undo.
  if (!put_back_manifest(manifest_is_new)) return false;
  // A kept name already gone was put back by an earlier attempt.
  const bool body_back = !is_there(kept_body_) ||
                         (had_body ? ops_.rename(kept_body_.c_str(), body_path_.c_str()) == 0
                                   : unlinked(body_path_, ops_));
  // A rename onto a second name of the same file leaves both names. The
  // folder is flushed even after a failed step: what the steps before it
  // did must not be lost to a power cut.
  const bool done = body_back && unlinked(kept_body_, ops_);
  return fsync_parent_directory(body_path_, ops_) && done;
}

bool KeptBody::put_back_manifest(bool manifest_is_new) const {
  const fs::path manifest = manifest_path(body_path_);
  bool ok = true;
  if (is_there(kept_manifest_)) {
    ok = ops_.rename(kept_manifest_.c_str(), manifest.c_str()) == 0;
  } else if (manifest_is_new) {
    // The block had no manifest before: the commit's goes.
    bool named = false;
    ok = names_commit(manifest, commit_id_, ops_, named) && (!named || unlinked(manifest, ops_));
  }
  ok = ok && unlinked(kept_manifest_, ops_);
  return fsync_parent_directory(body_path_, ops_) && ok;
}

std::optional<KeptBody::Name> KeptBody::name_of(const fs::path& path) {
  static constexpr std::string_view kKeep = ".keep.";
  const std::string text = path.string();
  const std::size_t at = text.rfind(kKeep);
  if (at == std::string::npos) return std::nullopt;
  Name name{text.substr(0, at), text.substr(at + kKeep.size())};
  if (!is_valid_commit_id(name.commit_id)) return std::nullopt;
  static constexpr std::string_view kManifest = ".manifest";
  if (name.body_path.string().ends_with(kManifest)) {
    const std::string body = name.body_path.string();
    name.body_path = body.substr(0, body.size() - kManifest.size());
  }
  return name;
}

bool KeptBody::drop() const {
  const bool body_gone = unlinked(kept_body_, ops_);
  return unlinked(kept_manifest_, ops_) && body_gone;
}

}  // namespace qel::storage
