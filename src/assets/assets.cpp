// Asset trees (compiled and on disk), the asset version and the separately
// compiled stylesheet.
#include "assets/assets.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "assets/embedded.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"

namespace mq::assets {

namespace fs = std::filesystem;

FileData FileData::borrowed(std::string_view static_bytes) {
  FileData d;
  d.static_ = static_bytes;
  return d;
}

FileData FileData::owned(std::string bytes) {
  FileData d;
  d.owned_ = std::move(bytes);
  d.is_owned_ = true;
  return d;
}

std::string_view FileData::data() const { return is_owned_ ? std::string_view(owned_) : static_; }

Result<std::shared_ptr<const files::FileReader>> Tree::open(std::string_view) const {
  return std::shared_ptr<const files::FileReader>();
}

bool valid_path(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

[[noreturn]] void stop_program(const std::string& message) {
  log::line(message);
  std::abort();
}

Error invalid_path(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": invalid argument", ErrorKind::Invalid);
}

Error not_found(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": file does not exist", ErrorKind::NotFound);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p(dir);
  p += '/';
  p += name;
  return p;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- compiled tree ----

class BlobTree final : public Tree {
 public:
  // `root`: "" for the whole tree, else a folder of it that becomes the top.
  BlobTree(embedded::Blob blob, std::string root) : blob_(blob), root_(std::move(root)) {}

  bool has_files() const {
    for (size_t i = 0; i < blob_.count; ++i) {
      if (under(full(""), blob_.index[i].path)) return true;
    }
    return false;
  }

  Result<EntryInfo> stat(std::string_view path) const override {
    if (!valid_path(path)) return fail(invalid_path("stat", path));
    std::string f = full(path);
    EntryInfo info;
    info.name = std::string(base_name(path));
    for (size_t i = 0; i < blob_.count; ++i) {
      const auto& e = blob_.index[i];
      if (!path.empty() && f == e.path) {
        info.size = e.size;
        return info;
      }
      if (under(f, e.path)) {
        info.is_dir = true;
        return info;
      }
    }
    return fail(not_found("stat", path));
  }

  Result<std::vector<EntryInfo>> list(std::string_view dir) const override {
    if (!valid_path(dir)) return fail(invalid_path("open", dir));
    std::string f = full(dir);
    std::vector<EntryInfo> out;
    bool any = false;
    for (size_t i = 0; i < blob_.count; ++i) {
      const auto& e = blob_.index[i];
      std::string_view p = e.path;
      if (!dir.empty() && f == p) return fail(Error("readdir " + std::string(dir) + ": not a directory", ErrorKind::Invalid));
      if (!under(f, p)) continue;
      any = true;
      std::string_view rest = f.empty() ? p : p.substr(f.size() + 1);
      size_t slash = rest.find('/');
      EntryInfo info;
      info.name = std::string(rest.substr(0, slash));
      info.is_dir = slash != std::string_view::npos;
      if (!info.is_dir) info.size = e.size;
      if (!out.empty() && out.back().name == info.name) continue;  // walk order keeps a folder's files together
      out.push_back(std::move(info));
    }
    if (!any) return fail(not_found("open", dir));
    std::stable_sort(out.begin(), out.end(), [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(), [](const EntryInfo& a, const EntryInfo& b) { return a.name == b.name; }),
              out.end());
    return out;
  }

  Result<FileData> read(std::string_view path) const override {
    if (!valid_path(path) || path.empty()) return fail(invalid_path("open", path));
    std::string f = full(path);
    for (size_t i = 0; i < blob_.count; ++i) {
      const auto& e = blob_.index[i];
      if (f == e.path) return FileData::borrowed(std::string_view(blob_.data + e.offset, e.size));
    }
    return fail(not_found("open", path));
  }

 private:
  std::string full(std::string_view path) const {
    if (root_.empty()) return std::string(path);
    return path.empty() ? root_ : root_ + "/" + std::string(path);
  }
  // True when `file` lies below the folder `dir` ("" = the top).
  static bool under(std::string_view dir, std::string_view file) {
    if (dir.empty()) return true;
    return file.size() > dir.size() && file.substr(0, dir.size()) == dir && file[dir.size()] == '/';
  }

  embedded::Blob blob_;
  std::string root_;
};

// ---- folder on disk ----

class DiskTree final : public Tree {
 public:
  explicit DiskTree(fs::path root) : root_(std::move(root)) {}

  Result<EntryInfo> stat(std::string_view path) const override {
    if (!valid_path(path)) return fail(invalid_path("stat", path));
    auto r = resolve(path);
    if (!r) return fail(r.error().wrap("stat"));
    return info_of(path, *r);
  }

  Result<std::vector<EntryInfo>> list(std::string_view dir) const override {
    if (!valid_path(dir)) return fail(invalid_path("open", dir));
    auto r = resolve(dir);
    if (!r) return fail(r.error().wrap("open"));
    std::error_code ec;
    if (!fs::is_directory(*r, ec)) return fail(Error("readdir " + std::string(dir) + ": not a directory", ErrorKind::Invalid));
    std::vector<EntryInfo> out;
    fs::directory_iterator it(*r, ec), end;
    if (ec) return fail(Error("open " + std::string(dir) + ": " + ec.message()));
    for (; it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string rel = join(dir, name);
      auto child = resolve(rel);
      if (!child) continue;  // broken link or a link out of the folder
      auto info = info_of(rel, *child);
      if (info) out.push_back(std::move(*info));
    }
    if (ec) return fail(Error("readdir " + std::string(dir) + ": " + ec.message()));
    std::sort(out.begin(), out.end(), [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
    return out;
  }

  Result<FileData> read(std::string_view path) const override {
    if (!valid_path(path) || path.empty()) return fail(invalid_path("open", path));
    auto r = resolve(path);
    if (!r) return fail(r.error().wrap("open"));
    std::error_code ec;
    if (fs::is_directory(*r, ec)) return fail(Error("read " + std::string(path) + ": is a directory", ErrorKind::Invalid));
    auto data = files::read_all(*r);
    if (!data) return fail(data.error().wrap("open " + std::string(path)));
    return FileData::owned(std::move(*data));
  }

  Result<std::shared_ptr<const files::FileReader>> open(std::string_view path) const override {
    if (!valid_path(path) || path.empty()) return fail(invalid_path("open", path));
    auto r = resolve(path);
    if (!r) return fail(r.error().wrap("open"));
    std::error_code ec;
    if (fs::is_directory(*r, ec)) return fail(Error("read " + std::string(path) + ": is a directory", ErrorKind::Invalid));
    auto f = files::FileReader::open(*r);
    if (!f) return fail(f.error().wrap("open " + std::string(path)));
    return *f;
  }

 private:
  // The real location of `rel`, which must exist and lie inside the root
  // after every link is followed.
  Result<fs::path> resolve(std::string_view rel) const {
    fs::path p = rel.empty() ? root_ : root_ / fs::path(std::string(rel));
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return fail(Error(std::string(rel) + ": file does not exist", ErrorKind::NotFound));
      return fail(Error(std::string(rel) + ": " + ec.message()));
    }
    const std::string& rs = root_.native();
    const std::string& ps = real.native();
    bool inside = ps == rs || (ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 &&
                               (rs.back() == '/' || ps[rs.size()] == '/'));
    if (!inside) return fail(Error(std::string(rel) + ": file does not exist", ErrorKind::NotFound));
    return real;
  }

  Result<EntryInfo> info_of(std::string_view rel, const fs::path& real) const {
    std::error_code ec;
    auto st = fs::status(real, ec);
    if (ec) return fail(Error(std::string(rel) + ": " + ec.message()));
    EntryInfo info;
    info.name = std::string(base_name(rel));
    info.is_dir = fs::is_directory(st);
    if (!rel.empty()) {
      auto lst = fs::symlink_status(root_ / fs::path(std::string(rel)), ec);
      info.is_link = !ec && fs::is_symlink(lst);
    }
    if (!info.is_dir) {
      if (!fs::is_regular_file(st)) return fail(Error(std::string(rel) + ": not a regular file", ErrorKind::Invalid));
      info.size = fs::file_size(real, ec);
      if (ec) return fail(Error(std::string(rel) + ": " + ec.message()));
    }
    auto t = fs::last_write_time(real, ec);
    if (!ec) {
      info.mod_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(t));
    }
    return info;
  }

  fs::path root_;
};

// ---- hashing ----

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) stop_program("static: sha256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Calls `visit(path, entry)` for every file below `dir` in ascending name
// order, not entering linked folders; false when a folder could not be
// listed or `visit` returned false.
template <class Visit>
bool walk_files(const Tree& tree, const std::string& dir, Visit&& visit) {
  auto entries = tree.list(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    std::string rel = join(dir, e.name);
    if (e.is_dir) {
      if (e.is_link) continue;
      if (!walk_files(tree, rel, visit)) return false;
      continue;
    }
    if (!visit(rel, e)) return false;
  }
  return true;
}

bool hash_walk(const Tree& tree, Sha256& sha) {
  return walk_files(tree, "", [&](const std::string& rel, const EntryInfo&) {
    sha.update(rel);
    auto data = tree.read(rel);
    if (!data) return false;
    sha.update(data->data());
    return true;
  });
}

std::shared_ptr<const BlobTree> compiled() {
  static const std::shared_ptr<const BlobTree> tree = [] {
    auto t = std::make_shared<const BlobTree>(embedded::tree(), "");
    if (!t->has_files()) stop_program("static: embedded tree: open .: file does not exist");
    return t;
  }();
  return tree;
}

}  // namespace

std::shared_ptr<const Tree> All() { return compiled(); }

std::shared_ptr<const Tree> VendoredZudirazav() {
  static const std::shared_ptr<const Tree> tree = [] {
    auto t = std::make_shared<const BlobTree>(embedded::tree(), "vendor/zudirazav");
    if (!t->has_files()) stop_program("static: vendored zudirazav: open vendor/zudirazav: file does not exist");
    return std::shared_ptr<const Tree>(t);
  }();
  return tree;
}

std::string TailwindCSS() {
  auto css = embedded::tailwind();
  if (!css) stop_program("static: failed to read embedded css/tailwind.css: open css/tailwind.css: file does not exist");
  return std::string(*css);
}

Result<std::shared_ptr<const Tree>> DirTree(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec) return fail(Error("open " + dir.string() + ": " + ec.message(), ErrorKind::NotFound));
  if (!fs::is_directory(real, ec)) return fail(Error("open " + dir.string() + ": not a directory", ErrorKind::Invalid));
  return std::shared_ptr<const Tree>(std::make_shared<const DiskTree>(std::move(real)));
}

namespace {
// The override folder when it exists (as a folder), else nullptr.
std::shared_ptr<const Tree> disk_override() {
  std::error_code ec;
  fs::path dir = fs::path("web") / "static";
  if (!fs::is_directory(dir, ec)) return nullptr;
  auto t = DirTree(fs::absolute(dir, ec));
  return t ? *t : nullptr;
}
}  // namespace

std::shared_ptr<const Tree> CurrentTree() {
  if (auto d = disk_override()) return d;
  return All();
}

std::string TreeVersion(const Tree& tree) {
  Sha256 sha;
  hash_walk(tree, sha);
  return sha.hex().substr(0, 16);
}

namespace {
// Every file's path, size and time, in walk order: what decides whether the
// folder's contents may have changed since they were last hashed.
bool stamp_walk(const Tree& tree, std::string& stamp) {
  return walk_files(tree, "", [&](const std::string& rel, const EntryInfo& e) {
    const auto when = e.mod_time ? e.mod_time->time_since_epoch().count() : 0;
    stamp += rel;
    stamp += '\0';
    stamp += std::to_string(e.size);
    stamp += ':';
    stamp += std::to_string(when);
    stamp += '\n';
    return true;
  });
}
}  // namespace

std::string AssetVersion() {
  if (auto d = disk_override()) {
    // Hashing the folder reads every byte of it; that is done again only when
    // a file's size or time (or the set of files) changed since last time.
    static std::mutex mu;
    static std::string last_stamp, last_version;
    std::string stamp;
    if (!stamp_walk(*d, stamp)) return TreeVersion(*d);
    std::error_code ec;
    stamp.insert(0, fs::absolute(fs::path("web") / "static", ec).string() + "\n");  // the working folder can change
    {
      std::lock_guard lk(mu);
      if (!last_version.empty() && stamp == last_stamp) return last_version;
    }
    std::string version = TreeVersion(*d);
    std::lock_guard lk(mu);
    last_stamp = std::move(stamp);
    last_version = version;
    return version;
  }
  static const std::string compiled_version = TreeVersion(*All());
  return compiled_version;
}

}  // namespace mq::assets
