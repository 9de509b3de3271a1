// The standalone viewer page of one file.
#include <memory>
#include <mutex>

#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/text.h"
#include "files/api.h"
#include "pages/pages.h"
#include "web/funcs.h"
#include "web/templates.h"

namespace mq::files {

namespace viewer_detail {

constexpr std::string_view kViewerTemplate = "viewer";
// The PDF of the viewer is shown from the fetched bytes as a blob: frame.
constexpr std::string_view kFrameSources = "frame-src 'self' blob:";

// The viewer template, parsed once; the error when it does not parse.
struct ViewerSet {
  std::unique_ptr<web::TemplateSet> set;
  Status status = ok();
};

const ViewerSet& viewerSet() {
  static const ViewerSet* s = [] {
    auto* v = new ViewerSet;
    v->set = std::make_unique<web::TemplateSet>();
    v->status = v->set->add(kViewerTemplate, pages::loadTemplate("pages/file.html"));
    v->set->freeze();
    return v;
  }();
  return *s;
}

}  // namespace viewer_detail

void FilesHandler::ViewerPage(http::Request& req, http::Response& res) {
  namespace d = viewer_detail;
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::redirect(req, res, "/login", 303);
  auto id = text::parse_int64(req.query().get("id"));
  if (!id || *id <= 0) return bareTextError(res, 400, "Invalid file id");
  auto f = fileFromID(email, *id);
  if (!f) return bareTextError(res, 404, "File not found");
  bool dark = false;
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) dark = (*s)->DarkMode;

  json::Value config = json::Value::object();
  config["id"] = f->ID;
  config["email"] = email;
  ctemplate::TemplateDictionary dict("viewer");
  dict.SetValue("DARK_CLASS", web::TemplateFuncs::darkModeClass(dark));
  dict.SetValue("FILE_NAME", f->Name);
  dict.SetValue("CONFIG_JSON", web::TemplateFuncs::jsonEncode(config).text);
  if (web::TemplateFuncs::isDesktop()) dict.ShowSection("DESKTOP");

  const auto& vs = d::viewerSet();
  auto page = vs.status ? vs.set->render(d::kViewerTemplate, dict) : Result<std::string>(fail(vs.status.error()));
  if (!page) return bareTextError(res, 500, "Template error: " + page.error().message());

  // The server's policy (set before the handler) with blob: frames allowed.
  std::string csp = res.header("Content-Security-Policy");
  if (!csp.empty()) csp += "; ";
  res.set_header("Content-Security-Policy", csp + std::string(d::kFrameSources));
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(200);
  res.set_body(std::move(*page));
}

}  // namespace mq::files
