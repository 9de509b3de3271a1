// The compose window page and its mailto prefill.
#include <memory>

#include "accounts/settings.h"
#include "auth/auth.h"
#include "mailweb/compose.h"
#include "mailweb/plain.h"
#include "pages/pages.h"
#include "web/funcs.h"
#include "web/templates.h"

namespace mq::mailweb {

namespace compose_page_detail {

// Builds the compose window: it turns the query parameters and an optional mailto link into
// prefilled fields, adds the mailbox's signature and theme, and renders one template. Parameters
// given directly overlay what the link supplied. Plain values go into the template as text, while
// those meant for the page script are encoded as JSON first. The parsed template is shared by all
// requests and is made on first use.
constexpr std::string_view kComposeTemplate = "compose";

// The set may be rendered only when status is ok, which Page checks first.
struct ComposeSet {
  std::unique_ptr<web::TemplateSet> set;
  Status status = ok();
};

// The page template, parsed once; its error when it does not parse.
const ComposeSet& composeSet() {
  // Initialised once even when several requests arrive together, as the language guarantees for a
  // local static. It is never deleted, so no destructor runs at exit. A failed parse is kept too,
  // and each later request then gets the same error until the process restarts.
  static const ComposeSet* s = [] {
    auto* c = new ComposeSet;
    c->set = std::make_unique<web::TemplateSet>();
    c->status = c->set->add(kComposeTemplate, pages::loadTemplate("pages/compose.html"));
    c->set->freeze();
    return c;
  }();
  return *s;
}

// A path segment decoded ("+" stays); the text itself when it does not decode.
std::string path_unescape_or_self(std::string_view s) {
  auto d = text::url_decode(s, false);
  return d ? *d : std::string(s);
}

std::string plus_to_blank(std::string s) {
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  return s;
}

// The values come from F::jsonStr or F::jsonBool and are thus already JSON text. A raw string
// would have to be encoded there before it may be set here.
void set_script(ctemplate::TemplateDictionary& dict, const char* key, const web::TrustedScript& v) {
  dict.SetValue(key, v.text);
}

}  // namespace compose_page_detail

std::string composeTitle(std::string_view replyID, std::string_view forwardID, bool replyAll) {
  if (!forwardID.empty()) return "Forward";
  if (!replyID.empty()) return replyAll ? "Reply All" : "Reply";
  return "New Message";
}

MailtoPrefill parseMailtoURL(std::string_view link) {
  namespace d = compose_page_detail;
  MailtoPrefill out;
  std::string_view s = text::trim(link);
  if (s.empty()) return out;
  // Text without the scheme is parsed the same way, so "a@x?subject=Hi" works. Another scheme is
  // not removed and stays part of the address.
  if (size_t colon = s.find(':'); colon != std::string_view::npos && colon > 0 &&
                                  text::equal_fold(s.substr(0, colon), "mailto")) {
    s.remove_prefix(colon + 1);
    if (s.starts_with("//")) s.remove_prefix(2);
  }
  std::string_view addresses = s, query;
  // Only the first "?" separates, so "?subject=Why?" gives the subject "Why?".
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    addresses = s.substr(0, q);
    query = s.substr(q + 1);
  }
  // Split before decoding, so a comma written as %2C stays inside its address.
  // "mailto:a@x,b@x?to=c@x" ends up as "a@x, b@x, c@x".
  for (const std::string& piece : text::split(addresses, ',')) {
    std::string_view a = text::trim(piece);
    if (a.empty()) continue;
    if (!out.To.empty()) out.To += ", ";
    out.To += d::path_unescape_or_self(a);
  }
  for (const std::string& piece : text::split(query, '&')) {
    if (piece.empty()) continue;
    // A piece without "=" is a key with an empty value: after "cc=a@x&cc" the Cc field is empty
    // again. An empty `to` is skipped below.
    std::string_view p = piece, rawKey = p, rawValue;
    // Cut at the first "=" and before decoding, so "body=a=b" gives "a=b" and an encoded "&" or
    // "=" remains part of the value.
    if (size_t eq = p.find('='); eq != std::string_view::npos) {
      rawKey = p.substr(0, eq);
      rawValue = p.substr(eq + 1);
    }
    auto key = text::url_decode(rawKey, true);
    auto value = text::url_decode(rawValue, true);
    if (!key || !value) continue;
    // Keys are compared in lower case only, so "Subject=Hi" is skipped.
    if (*key == "to") {
      if (value->empty()) continue;
      if (!out.To.empty()) out.To += ", ";
      out.To += *value;
    } else if (*key == "cc") {
      out.Cc = std::move(*value);
    } else if (*key == "bcc") {
      out.Bcc = std::move(*value);
    } else if (*key == "subject") {
      out.Subject = std::move(*value);
    } else if (*key == "body") {
      out.Body = std::move(*value);
    }
  }
  return out;
}

MailtoPrefill parseMailtoPrefill(const text::Query& query) {
  namespace d = compose_page_detail;
  MailtoPrefill out;
  if (std::string link = query.get("mailto"); !link.empty()) out = parseMailtoURL(link);
  const std::pair<const char*, std::string*> fields[] = {
      {"to", &out.To}, {"cc", &out.Cc}, {"bcc", &out.Bcc}, {"subject", &out.Subject}, {"body", &out.Body}};
  for (const auto& [key, field] : fields) {
    std::string v = d::plus_to_blank(query.get(key));
    // An absent or empty parameter keeps the value from the link, so "cc=" does not clear it.
    if (!v.empty()) *field = std::move(v);
  }
  return out;
}

void ComposeHandler::Page(http::Request& req, http::Response& res) {
  namespace d = compose_page_detail;
  using F = web::TemplateFuncs;
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::redirect(req, res, "/login", 303);
  const text::Query& q = req.query();
  const std::string replyID = q.get("reply");
  const std::string forwardID = q.get("forward");
  const bool replyAll = q.get("replyall") == "1" || q.get("reply_all") == "1";
  const MailtoPrefill prefill = parseMailtoPrefill(q);

  std::string signature;
  bool dark = false;
  // A failed lookup or a mailbox without settings is no error; the page then has an empty
  // signature and the light theme.
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) {
    // The mailbox owner's stored HTML, shown in the page of whoever writes
    // for the mailbox: through the document policy first.
    signature = F::safeHTML((*s)->Signature).html;
    dark = (*s)->DarkMode;
  }

  const std::string title = composeTitle(replyID, forwardID, replyAll);
  ctemplate::TemplateDictionary dict("compose");
  dict.SetValue("DARK_CLASS", F::darkModeClass(dark));
  dict.SetValue("TITLE", title);
  dict.SetValue("EMAIL", email);
  dict.SetValue("PREFILL_TO", prefill.To);
  dict.SetValue("PREFILL_CC", prefill.Cc);
  dict.SetValue("PREFILL_BCC", prefill.Bcc);
  dict.SetValue("PREFILL_SUBJECT", prefill.Subject);
  // Hides the row only while it is empty, so a prefilled Cc can be seen before sending; Bcc
  // follows the same rule.
  if (prefill.Cc.empty()) dict.ShowSection("CC_HIDDEN");
  if (prefill.Bcc.empty()) dict.ShowSection("BCC_HIDDEN");
  d::set_script(dict, "EMAIL_JSON", F::jsonStr(email));
  d::set_script(dict, "SIGNATURE_JSON", F::jsonStr(signature));
  d::set_script(dict, "IS_REPLY_JSON", F::jsonBool(!replyID.empty()));
  d::set_script(dict, "IS_FORWARD_JSON", F::jsonBool(!forwardID.empty()));
  d::set_script(dict, "REPLY_ID_JSON", F::jsonStr(replyID));
  d::set_script(dict, "FORWARD_ID_JSON", F::jsonStr(forwardID));
  d::set_script(dict, "REPLY_ALL_JSON", F::jsonBool(replyAll));
  d::set_script(dict, "PREFILL_BODY_JSON", F::jsonStr(prefill.Body));
  d::set_script(dict, "DESKTOP_JSON", F::jsonBool(F::isDesktop()));
  if (F::isDesktop()) dict.ShowSection("DESKTOP");

  const auto& cs = d::composeSet();
  // A stored parse error is passed on as if rendering had failed, so the one check below answers
  // both cases and an unusable set is never rendered.
  auto page = cs.status ? cs.set->render(d::kComposeTemplate, dict) : Result<std::string>(fail(cs.status.error()));
  if (!page) return plainError(res, 500, "Template error: " + page.error().message());
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_status(200);
  res.set_body(std::move(*page));
}

}  // namespace mq::mailweb
