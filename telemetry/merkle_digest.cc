#include "telemetry/merkle_digest.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace qel::storage {
namespace fs = std::filesystem;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string> split_path(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto end = slash == std::string::npos ? relative.size() : slash;
    if (end > start) parts.push_back(relative.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// A string as the JSON library writes it.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// One directory's digest and, when asked for, the members of its tree object
// already in the JSON library's compact form: the objects of "directories"
// and of "files", each list separated by ','. Text rather than JSON values
// keeps a tree's memory at about the size of its serialisation.
struct Listing {
  std::vector<std::string> lines;
  storage::DirectoryDigest sums;
  std::string directories;
  std::string files;
};

void append_item(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

// The tree object of a walked directory, keys in sorted order as the JSON
// library writes them; "name" and "path" only when given.
std::string tree_text(const Listing& listing, const std::string* name, const std::string* path) {
  std::string text = "{\"blocks\":" + std::to_string(listing.sums.blocks) + ",\"directories\":[";
  text += listing.directories;
  text += "],\"files\":[";
  text += listing.files;
  text += "],\"hash\":" + quoted(listing.sums.hash);
  if (name != nullptr) text += ",\"name\":" + quoted(*name);
  if (path != nullptr) text += ",\"path\":" + quoted(*path);
  text += ",\"size\":" + std::to_string(listing.sums.total_size) +
          ",\"updated_at\":" + std::to_string(listing.sums.newest_mtime) + "}";
  return text;
}

Listing walk(const std::string& directory, const std::string& relative, bool with_tree,
             const WalkStop& stop) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (!ec) {
    // Iteration errors past the first entry throw: a half-listed directory
    // must fail the rebuild rather than publish a wrong digest.
    for (const auto& entry : it) {
      // A stop is seen within one entry, however large the store.
      if (stop && stop()) {
        out.sums.cut_short = true;
        return out;
      }
      // Links are not followed (a link to an ancestor would loop). The type
      // comes from the listing itself, so directories (most entries of a
      // store) cost no stat; an entry that vanished is skipped as a whole.
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || type_ec) continue;
      const std::string name = entry.path().filename().string();
      const std::string path = entry.path().string();
      if (entry.is_regular_file(type_ec) && !type_ec) {
        if (!is_block_relative_path(join(relative, name))) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::int64_t mtime = st.st_mtim.tv_sec;
        const std::string fingerprint = file_fingerprint(name, size, mtime);
        out.lines.push_back(name + ":" + fingerprint);
        out.sums.blocks += 1;
        out.sums.total_size += size;
        out.sums.newest_mtime = std::max(out.sums.newest_mtime, mtime);
        if (with_tree) {
          append_item(out.files, "{\"blocks\":1,\"hash\":" + quoted(fingerprint) +
                                     ",\"name\":" + quoted(name) +
                                     ",\"size\":" + std::to_string(size) +
                                     ",\"updated_at\":" + std::to_string(mtime) + "}");
        }
      } else if (entry.is_directory(type_ec) && !type_ec) {
        const std::string child_relative = join(relative, name);
        Listing child = walk(path, child_relative, with_tree, stop);
        if (child.sums.cut_short) {
          out.sums.cut_short = true;
          return out;
        }
        if (child.sums.blocks == 0) continue;
        out.lines.push_back(name + ":" + child.sums.hash);
        out.sums.blocks += child.sums.blocks;
        out.sums.total_size += child.sums.total_size;
        out.sums.newest_mtime = std::max(out.sums.newest_mtime, child.sums.newest_mtime);
        if (with_tree) append_item(out.directories, tree_text(child, &name, &child_relative));
      }
    }
  }
  // Byte order: std::string compares as unsigned char.
  std::sort(out.lines.begin(), out.lines.end());
  std::string concatenated;
  for (const auto& line : out.lines) concatenated += line;
  out.sums.hash = sha256_hex(concatenated);
  if (out.sums.hash.empty()) out.sums.hash = std::string(64, '0');
  if (out.sums.newest_mtime == 0) out.sums.newest_mtime = mtime_unix(directory);
  return out;
}

std::string relative_of(const std::string& blocks_dir, const std::string& directory) {
  const std::string rel = fs::path(directory).lexically_relative(blocks_dir).generic_string();
  return rel == "." ? std::string() : rel;
}

}  // namespace

bool is_hex_name(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_hex);
}

bool is_block_relative_path(const std::string& relative) {
  const auto parts = split_path(relative);
  if (parts.empty() || parts.back().find(".tmp.") != std::string::npos) return false;
  if (parts.size() == 1) return is_hex_name(parts[0], 16);
  if (parts.size() != 8) return false;
  const std::string& last = parts.back();
  if (last.size() != 3 || !is_hex(last[0]) || last[1] != '.' || !is_hex(last[2])) return false;
  return std::all_of(parts.begin(), parts.end() - 1,
                     [](const std::string& p) { return is_hex_name(p, 2); });
}

bool is_block_file(const std::string& blocks_dir, const std::string& file) {
  const std::string rel = fs::path(file).lexically_relative(blocks_dir).generic_string();
  if (rel.empty() || rel == "." || rel.compare(0, 2, "..") == 0) return false;
  return is_block_relative_path(rel);
}

std::int64_t mtime_unix(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

std::string digest_to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) {
    return {};
  }
  return digest_to_hex(digest, length);
}

std::string file_fingerprint(const std::string& name, std::uint64_t size, std::int64_t mtime) {
  return sha256_hex(name + ":" + std::to_string(size) + ":" + std::to_string(mtime));
}

DirectoryDigest hash_directory(const std::string& blocks_dir, const std::string& directory,
                               const WalkStop& stop) {
  return walk(directory, relative_of(blocks_dir, directory), false, stop).sums;
}

nlohmann::json build_directory_tree(const std::string& blocks_dir, const std::string& directory,
                                    const std::string& relative) {
  (void)blocks_dir;  // the relative path is given; kept for symmetry with hash_directory
  return nlohmann::json::parse(tree_text(walk(directory, relative, true, {}), nullptr, nullptr));
}

std::string root_tree_text(const std::string& blocks_dir, const std::string& name,
                           const WalkStop& stop) {
  const Listing listing = walk((fs::path(blocks_dir) / name).string(), name, true, stop);
  if (listing.sums.cut_short || listing.sums.blocks == 0) return {};
  return tree_text(listing, &name, &name);
}

}  // namespace qel::storage
