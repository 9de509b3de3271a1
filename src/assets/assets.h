// The web application's static files: the asset tree compiled into the
// program, the on-disk override folder "web/static", the "/static/" file
// server, the asset version (a short content hash of the tree) and the
// caching layer of the static route.
//
// The compiled tree is packed from web/static at build time and is
// immutable. The on-disk folder, when it exists in the working folder, takes
// its place for serving and hashing (whole, never merged), so assets can be
// edited without a rebuild; it is confined: paths with ".." and links that
// lead out of it are refused.
//
// Threads: every function may be called from any thread at any time; trees
// are read-only and handlers keep no state between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "http/http.h"

namespace mq::assets {

// One entry of a tree.
struct EntryInfo {
  std::string name;  // last path segment ("" for the top)
  bool is_dir = false;
  bool is_link = false;  // on disk: the entry itself is a symbolic link
  uint64_t size = 0;
  // Last change; unset for the compiled tree (it has no times).
  std::optional<std::chrono::system_clock::time_point> mod_time;
};

// The bytes of one file: a view of the compiled blob (no copy) or bytes read
// from disk (owned). Safe to move; data() stays valid while the object lives.
class FileData {
 public:
  static FileData borrowed(std::string_view static_bytes);
  static FileData owned(std::string bytes);
  std::string_view data() const;

 private:
  std::string_view static_;
  std::string owned_;
  bool is_owned_ = false;
};

// A read-only file tree. Paths are relative to the top, segments joined by
// "/", with no leading or trailing "/" and no ".", ".." or empty segments;
// "" names the top. Any other path is an Invalid error. A missing entry is a
// NotFound error.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual Result<EntryInfo> stat(std::string_view path) const = 0;
  // The entries of a folder in ascending byte order of their names.
  virtual Result<std::vector<EntryInfo>> list(std::string_view dir) const = 0;
  virtual Result<FileData> read(std::string_view path) const = 0;
  // The file opened for reading, for trees over a folder on disk (the file
  // server sends it from there rather than copying it); null for trees whose
  // read() lends bytes without a copy. Errors as read().
  virtual Result<std::shared_ptr<const files::FileReader>> open(std::string_view path) const;
};

// True for a path in the form Tree accepts.
bool valid_path(std::string_view path);

// The compiled tree, rooted at its top ("css/app.css" is a valid path). A
// build without the tree stops the program with "static: embedded tree: ...".
std::shared_ptr<const Tree> All();

// The sub-tree "vendor/zudirazav" of the compiled tree (never the on-disk
// folder). Stops the program with "static: vendored zudirazav: ..." when the
// build has no such folder.
std::shared_ptr<const Tree> VendoredZudirazav();

// The bytes of the generated css/tailwind.css from the separately compiled
// stylesheet set. Stops the program with "static: failed to read embedded
// css/tailwind.css: ..." when the build had none.
std::string TailwindCSS();

// A tree over a folder on disk. The folder is resolved once, here; entries are
// read at each call. Links are followed only while they stay inside the
// folder; one that leads out behaves as missing and is left out of listings.
// Error when the folder does not exist or is not a folder.
Result<std::shared_ptr<const Tree>> DirTree(const std::filesystem::path& dir);

// The tree to serve and hash: the folder "web/static" of the current working
// folder when a status query on it succeeds, else the compiled tree.
std::shared_ptr<const Tree> CurrentTree();

// 16 lower-case hexadecimal digits: the start of the SHA-256 over every file
// of the tree in walk order (folders depth first, entries of a folder in byte
// order of their names), feeding for each file its relative path and then its
// bytes, with no separators. A read error ends the walk; the digest of what
// was fed so far is used and no error is reported. Folders that are links are
// not entered (they could loop).
std::string TreeVersion(const Tree& tree);

// TreeVersion of CurrentTree(). The compiled tree cannot change while the
// process runs, so its version is computed once and then reused; the on-disk
// folder is hashed again only when a file's size or time, or the set of
// files, changed since the last call (each call still lists the folder).
std::string AssetVersion();

// ---- HTTP ----

// An ordinary static file server over `tree`: the request path (with "/" put
// in front when missing) names a file; content type by extension; byte
// ranges (206, several ranges as multipart/byteranges, 416 when none can be
// satisfied; more than 16 ranges, or ranges adding up to more than the
// file, get the whole file; overlapping ranges are merged); If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since and If-Range against the ETag header already set on the
// response and the file's time; a folder path lists its entries (or serves
// its index.html); a folder without its final "/" is redirected to it. A
// path with a ".." segment or a NUL byte answers 400; a missing file 404.
http::Handler FileServer(std::shared_ptr<const Tree> tree);

// FileServer over `tree` below `prefix`: the prefix is removed from the front
// of the decoded and the raw request path; a request whose decoded path, or
// whose raw path when set, does not start with it gets the plain 404 without
// touching the tree. An empty prefix gives the file server itself.
http::Handler StaticHandler(std::string prefix, std::shared_ptr<const Tree> tree);
// The same over CurrentTree(), chosen once, now.
http::Handler StaticHandler(std::string prefix);

// True when the If-None-Match value `header`, trimmed, is "*", or when one of
// its comma-separated pieces, trimmed, equals `etag` or "W/" + `etag`.
bool etagMatch(std::string_view header, std::string_view etag);

// Removes any Content-Length and answers 304 with no body.
void notModified(http::Response& res);

// The caching layer of the static route: sets Cache-Control
// "public, max-age=86400" and ETag "\"zq-<version>\"" on every answer; a
// non-empty If-None-Match that etagMatch finds the tag in is answered with
// notModified, anything else goes to `next` with both headers set.
http::Handler cacheStatic(http::Handler next, std::string version);

// "/api/asset-version": 200, Content-Type "application/json", Cache-Control
// "no-store", body {"version":"<version>"} with no final newline.
http::Handler AssetVersionHandler(std::string version);

// Content type served for a file name by its extension ("" when unknown).
std::string content_type_for(std::string_view name);

}  // namespace mq::assets
