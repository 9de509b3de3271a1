/*
 * Serves a bundle of static files under one URL prefix, and a test page that frames its start
 * page. A request path is first reduced to a clean relative path, then filtered by extension, and
 * only then looked up in a file tree chosen for that request. The body goes out as an open file
 * where the tree can give one, else as bytes kept alive by the response. The ETag and the parsed
 * test template are made on first use and then shared by later requests.
 */
#include "files/zudirazav.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "assets/assets.h"
#include "auth/auth.h"
#include "core/text.h"
#include "pages/pages.h"
#include "web/templates.h"

namespace mq::files {

namespace zudirazav_detail {

constexpr std::string_view kPrefix = "/zudirazav/";
constexpr std::string_view kTestTemplate = "zudirazav-test";

struct BundleType {
  std::string_view ext, type;
};
// Keys are lower case and without the dot, because bundleType lower-cases the extension before it
// compares.
constexpr BundleType kBundleTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"ico", "image/x-icon"},
};

// The content type of an allowed extension; "" for any other.
std::string_view bundleType(std::string_view path) {
  // Looks at the last segment only, so a dot in a folder name does not count: "app.min.JS" gives
  // "js", while "lib.js/readme" has no extension.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = text::to_lower(last.substr(dot + 1));
  for (const auto& t : kBundleTypes) {
    if (t.ext == ext) return t.type;
  }
  return {};
}

// The folder of the working folder when it exists, else the compiled copy.
std::shared_ptr<const assets::Tree> bundleRoot() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path("web") / "static" / "vendor" / "zudirazav";
  // A folder that exists but cannot be opened as a tree falls through to the compiled copy.
  if (std::filesystem::is_directory(dir, ec)) {
    if (auto t = assets::DirTree(dir)) return *t;
  }
  return assets::VendoredZudirazav();
}

struct TestSet {
  std::unique_ptr<web::TemplateSet> set;
  Status status = ok();
};

// The static is initialised once even when requests race for it. A parse error is kept as well, so
// the page goes on failing until the process restarts.
const TestSet& testSet() {
  static const TestSet* s = [] {
    auto* t = new TestSet;
    t->set = std::make_unique<web::TemplateSet>();
    t->status = t->set->add(kTestTemplate, pages::loadTemplate("pages/zudirazav-test.html"));
    t->set->freeze();
    return t;
  }();
  return *s;
}

}  // namespace zudirazav_detail

// Example: "/zudirazav/a/../b/" leaves "a/../b/", becomes "a/../b/index.html", and ends as
// "b/index.html".
std::string zudirazavBundlePath(std::string_view request_path) {
  std::string_view rest = request_path;
  if (rest.starts_with(zudirazav_detail::kPrefix)) {
    rest.remove_prefix(zudirazav_detail::kPrefix.size());
  } else if (rest == "/zudirazav") {
    rest = {};
  }
  std::string p(rest);
  if (p.empty() || p.back() == '/') p += "index.html";
  const std::vector<std::string> parts = text::split(p, '/');
  // These views point into parts, which must stay alive and unchanged until out is built.
  std::vector<std::string_view> segs;
  for (std::string_view seg : parts) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "../../x.js" ends as "x.js".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) {
    if (!out.empty()) out += '/';
    out.append(seg);
  }
  return out;
}

const std::string& bundleETag() {
  static const std::string tag = "\"" + assets::AssetVersion() + "\"";
  return tag;
}

void ZudirazavHandler::Assets(http::Request& req, http::Response& res) {
  namespace d = zudirazav_detail;
  const std::string path = zudirazavBundlePath(req.path());
  const std::string_view type = d::bundleType(path);
  if (type.empty() || !assets::valid_path(path)) return http::notFound(res);
  // One tree answers stat, open and read, so a folder that appears midway cannot mix two sources
  // in one reply.
  auto tree = d::bundleRoot();
  auto info = tree->stat(path);
  if (!info || info->is_dir) return http::notFound(res);
  auto reader = tree->open(path);
  if (!reader) return http::notFound(res);
  // open can succeed and still give a null reader; the content is then read as bytes below.
  if (*reader) {
    res.file_pieces(*reader, {http::FilePiece{{}, 0, info->size}});
  } else {
    auto data = tree->read(path);
    if (!data) return http::notFound(res);
    // The data moves into a shared owner first, so the borrowed view stays valid until the body
    // has been sent.
    auto owner = std::make_shared<assets::FileData>(std::move(*data));
    res.set_borrowed_body(owner->data(), owner);
  }
  // Set only after the last 404 exit, so a miss never gets the week-long cache lifetime.
  res.remove_header("X-Frame-Options");
  res.set_header("Content-Type", type);
  res.set_header("ETag", bundleETag());
  res.set_header("Cache-Control", path == "index.html" ? "no-cache, must-revalidate" : "public, max-age=604800, immutable");
  res.set_header("Content-Security-Policy", kZudirazavCSP);
  res.set_header("Content-Length", std::to_string(info->size));
  res.set_status(200);
}

void ZudirazavHandler::TestPage(http::Request& req, http::Response& res) {
  namespace d = zudirazav_detail;
  std::string src = "/zudirazav/index.html?host=parent";
  const std::string email = auth::GetEmail(req);
  // Escaped because a "&" or "+" in the address would otherwise change the query.
  if (!email.empty()) src += "&author=" + text::query_escape(email);
  ctemplate::TemplateDictionary dict("zudirazav-test");
  dict.SetValue("FRAME_SRC", src);
  const auto& ts = d::testSet();
  auto page = ts.status ? ts.set->render(d::kTestTemplate, dict) : Result<std::string>(fail(ts.status.error()));
  if (!page) return http::writeError(res, 500, "Template error: " + page.error().message());
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.set_status(200);
  res.set_body(std::move(*page));
}

}  // namespace mq::files
