// The address book endpoints.
#include "mailweb/contacts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "mail/contacts.h"
#include "mailweb/members.h"
#include "pages/shell.h"
#include "web/funcs.h"

namespace mq::mailweb {

namespace contacts_detail {

// Serves the address book: the contact list as a full page or a fragment, lookups for
// autocompletion, and changes to contacts and their labels. Reads and changes work on the
// request's effective mailbox, whose address goes along with each call to the mail layer. The
// methods that change data ask the delegation guard for the edit permission before they read the
// body or the id. Page gathers its data in one PageData, which a callback turns into template
// values while the shell renders. Bad input gets a 400, and where creation hits a duplicate the
// answer is 409.
constexpr int kContactsPerPage = 50;
constexpr int kAutocompleteLimit = 10;

// The handler's own shell if one was set, else the shared default.
const pages::AppShell& shell_of(const pages::AppShell* s) { return s ? *s : pages::DefaultShell(); }

std::optional<json::Value> read_object(const std::string& body) {
  auto v = json::parse_first(body);
  // Arrays, null and plain values are refused along with text that does not parse, so callers can
  // look up members without checking the type again.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The e-mail and name are read from the keys "contact_email" and "contact_name", unlike the other
// members. The id matters only to Update; Create reads it but does not use it.
struct ContactBody {
  int64_t id = 0;
  std::string email, name, company, phone, notes;
};

std::optional<ContactBody> read_contact_body(const std::string& text) {
  auto v = read_object(text);
  if (!v) return std::nullopt;
  ContactBody b;
  // Stops at the first member that cannot be read. The half-filled body is local and is dropped,
  // so a caller gets all members or none.
  if (!members::integer(*v, "id", b.id) || !members::text(*v, "contact_email", b.email) ||
      !members::text(*v, "contact_name", b.name) || !members::text(*v, "company", b.company) ||
      !members::text(*v, "phone", b.phone) || !members::text(*v, "notes", b.notes)) {
    return std::nullopt;
  }
  return b;
}

// Recognises a broken uniqueness rule by the database's wording, which differs between engines:
// "Duplicate entry" is MySQL's, "UNIQUE constraint failed" SQLite's. The match is case-sensitive,
// and an unrecognised text is answered with 500 instead of 409.
bool is_duplicate(const Error& e) {
  const std::string& m = e.message();
  return m.find("Duplicate") != std::string::npos || m.find("UNIQUE constraint failed") != std::string::npos;
}

void write_success(http::Response& res) {
  json::Map out;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void write_created(http::Response& res, int64_t id) {
  json::Map out;
  out["id"] = id;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void write_html(http::Response& res, std::string html) {
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(std::move(html));
}

// The page number: decimal, 1 when missing, malformed or below 1.
int64_t page_of(const std::string& text) {
  auto n = text::parse_int64(text);
  return n && *n >= 1 ? *n : 1;
}

// Carries the search and the label along so that paging keeps the filter, and leaves out empty
// ones. Page 2 with q "bob" and label "vip" gives "/contacts?page=2&q=bob&label=vip".
std::string page_href(int64_t page, const std::string& q, const std::string& label) {
  std::string href = "/contacts?page=" + std::to_string(page);
  if (!q.empty()) href += "&q=" + web::TemplateFuncs::urlquery(q);
  if (!label.empty()) href += "&label=" + web::TemplateFuncs::urlquery(label);
  return href;
}

// Filled by Page and read by fill_content through a reference, so it must outlive the rendering.
struct PageData {
  std::vector<mail::Contact> contacts;
  int64_t total = 0;
  int64_t page = 1;
  std::string search;
  std::string label;  // the slug of the label filtered on, "" for none
  std::vector<mail::ContactLabel> labels;
};

void fill_content(ctemplate::TemplateDictionary& dict, const PageData& d) {
  dict.SetValue("TOTAL", std::to_string(d.total));
  dict.SetValue("SEARCH", d.search);
  // Depends on the search text alone; filtering by a label does not show this section.
  if (!d.search.empty()) dict.ShowSection("FILTERED");
  if (d.contacts.empty()) {
    dict.ShowSection("EMPTY");
  } else {
    auto* table = dict.AddSectionDictionary("TABLE");
    for (const auto& c : d.contacts) {
      auto* row = table->AddSectionDictionary("ROW");
      row->SetValue("ID", std::to_string(c.ID));
      row->SetValue("INITIALS", web::TemplateFuncs::initials(c.ContactName));
      // The placeholder goes only into the display value. NAME, COMPANY and PHONE keep what is
      // stored, even when empty, so "(no name)" or a dash cannot be mistaken for data.
      row->SetValue("DISPLAY_NAME", c.ContactName.empty() ? "(no name)" : c.ContactName);
      row->SetValue("NAME", c.ContactName);
      row->SetValue("EMAIL", c.ContactEmail);
      row->SetValue("COMPANY", c.Company);
      row->SetValue("PHONE", c.Phone);
      row->SetValue("COMPANY_TEXT", c.Company.empty() ? "—" : c.Company);
      row->SetValue("PHONE_TEXT", c.Phone.empty() ? "—" : c.Phone);
      // The chips are the labels this contact carries. The options further down list all labels of
      // the mailbox, including those the contact already has.
      for (const auto& l : c.Labels) {
        auto* chip = row->AddSectionDictionary("CHIP");
        chip->SetValue("LABEL_ID", std::to_string(l.ID));
        chip->SetValue("SLUG", l.Slug);
        chip->SetValue("NAME", l.Name);
        chip->SetValue("COLOR", l.Color);
        chip->SetValue("CONTACT_ID", std::to_string(c.ID));
      }
      // Shown when the mailbox has no labels at all, not when just this contact has none.
      if (d.labels.empty()) row->ShowSection("NO_LABELS");
      for (const auto& l : d.labels) {
        auto* opt = row->AddSectionDictionary("OPTION");
        opt->SetValue("CONTACT_ID", std::to_string(c.ID));
        opt->SetValue("LABEL_ID", std::to_string(l.ID));
        opt->SetValue("NAME", l.Name);
        opt->SetValue("COLOR", l.Color);
      }
    }
  }
  // Rounds up: 100 contacts give 149 / 50 = 2 pages, 101 give 150 / 50 = 3, and none give 0. With
  // at most one page the pager is left out.
  const int64_t pages = (d.total + kContactsPerPage - 1) / kContactsPerPage;
  if (pages > 1) {
    auto* pager = dict.AddSectionDictionary("PAGER");
    pager->SetValue("PAGE", std::to_string(d.page));
    pager->SetValue("PAGES", std::to_string(pages));
    if (d.page > 1) {
      // The requested page may lie past the end, since page_of sets no upper bound. On page 9 of 3
      // the link goes to min(8, 3) = 3, the last page that exists; on page 3 of 3 it goes to 2.
      pager->AddSectionDictionary("PREV")->SetValue("HREF",
                                                    page_href(std::min(d.page - 1, pages), d.search, d.label));
    }
    if (d.page < pages) pager->AddSectionDictionary("NEXT")->SetValue("HREF", page_href(d.page + 1, d.search, d.label));
  }
}

// The request's id query parameter as a decimal 64-bit integer.
std::optional<int64_t> query_id(const http::Request& req) { return text::parse_int64(req.query().get("id")); }

}  // namespace contacts_detail

// Makes the label's slug: lower case, with blanks and underscores turned into hyphens and
// everything else but ASCII letters and digits dropped. " VIP Clients_2!" gives "vip-clients-2". A
// hyphen in the name is dropped too, so "e-mail" becomes "email", and hyphens are not merged, so
// "a & b" becomes "a--b".
std::string contactSlugify(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  std::string out;
  out.reserve(trimmed.size());
  for (char ch : trimmed) {
    // Only ASCII letters are lowered, whatever the locale. Bytes of other UTF-8 characters pass
    // through here and are dropped below.
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (c == ' ' || c == '_') {
      out.push_back('-');
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out.push_back(c);
    }
  }
  // A name with no usable character, for instance one in a non-Latin script, would leave an empty
  // slug, which Page treats as no filter.
  return out.empty() ? "label" : out;
}

void ContactsHandler::Page(http::Request& req, http::Response& res) {
  using namespace contacts_detail;
  const std::string email = auth::GetEmail(req);
  PageData d;
  d.search = req.query().get("q");
  d.page = page_of(req.query().get("page"));
  // A failure here is tolerated: the list is shown without labels, and a label filter in the
  // request then finds no match.
  if (auto labels = mail::GetContactLabels(email)) d.labels = std::move(*labels);
  const std::string slug = req.query().get("label");
  for (const auto& l : d.labels) {
    // The slug is taken over only if the mailbox has such a label, so an unknown one shows the
    // unfiltered list. This has to come before GetContacts, which is passed d.label.
    if (!slug.empty() && l.Slug == slug) d.label = slug;
  }
  auto list = mail::GetContacts(email, d.search, d.page, kContactsPerPage, d.label);
  if (!list) {
    log::printf("[contacts] GetContacts failed for {}: {}", email, list.error().message());
    return http::writeError(res, 500, "Failed to load contacts");
  }
  d.contacts = std::move(list->Contacts);
  d.total = list->Total;

  pages::PageRecord rec;
  rec.LabelSlug = d.label;
  // Holds d by reference. That works because both render calls below happen before Page returns; a
  // record kept longer would point to a dead object.
  rec.FillContent = [&d](ctemplate::TemplateDictionary& dict) { fill_content(dict, d); };
  // htmx sends this header with its requests. They get the content alone, so the mailbox labels
  // and user settings that the full page needs are not loaded.
  if (req.header("HX-Request") == "true") {
    auto html = shell_of(shell).ContactsFragment(rec);
    if (!html) return http::writeError(res, 500, "Failed to render contacts");
    return write_html(res, std::move(*html));
  }
  if (auto labels = accounts::GetLabels(email)) rec.Labels = std::move(*labels);
  // Settings come from the signed-in user, not the effective mailbox, so a delegate keeps their
  // own theme while viewing another mailbox.
  if (auto s = accounts::GetUserSettings(auth::GetSessionEmail(req)); s && *s) {
    // Read before the next line moves the settings away.
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }
  pages::renderAppShell(res, req, "contacts", &rec);
}

void ContactsHandler::Autocomplete(http::Request& req, http::Response& res) {
  const std::string q = req.query().get("q");
  json::Value list = json::Value::array();
  // An empty query answers with an empty array without asking the database. A failed lookup gives
  // the same empty array, so the input field simply offers nothing.
  if (!q.empty()) {
    if (auto found = mail::GetContactAutocomplete(auth::GetEmail(req), q, contacts_detail::kAutocompleteLimit)) {
      for (const auto& c : *found) {
        json::Value j;
        to_json(j, c);
        list.push_back(std::move(j));
      }
    }
  }
  http::writeJSON(res, 200, list);
}

void ContactsHandler::Get(http::Request& req, http::Response& res) {
  auto id = contacts_detail::query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  auto c = mail::GetContact(auth::GetEmail(req), *id);
  // The lookup has two layers: an error means it failed and gives 500, while success without a
  // value means there is no such contact and gives 404.
  if (!c) return http::writeError(res, 500, c.error().message());
  if (!*c) return http::writeError(res, 404, "Contact not found");
  json::Value j;
  to_json(j, **c);
  http::writeJSON(res, 200, j);
}

void ContactsHandler::SidebarFragment(http::Request& req, http::Response& res) {
  std::vector<mail::ContactLabel> labels;
  // When the labels cannot be read the sidebar is drawn with none; only a render failure is an
  // error.
  if (auto l = mail::GetContactLabels(auth::GetEmail(req))) labels = std::move(*l);
  auto html = contacts_detail::shell_of(shell).ContactsSidebarFragment(labels, req.query().get("label"));
  if (!html) {
    log::printf("[contacts] sidebar render error: {}", html.error().message());
    return http::writeError(res, 500, "Failed to render contacts");
  }
  contacts_detail::write_html(res, std::move(*html));
}

void ContactsHandler::Create(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto b = contacts_detail::read_contact_body(req.body());
  if (!b) return http::writeError(res, 400, "Invalid request");
  // The one required member; the others may be empty, and the address format is not checked here.
  if (b->email.empty()) return http::writeError(res, 400, "Email required");
  auto id = mail::CreateContact(auth::GetEmail(req), b->email, b->name, b->company, b->phone, b->notes);
  if (!id) {
    if (contacts_detail::is_duplicate(id.error())) return http::writeError(res, 409, "Contact already exists");
    return http::writeError(res, 500, id.error().message());
  }
  contacts_detail::write_created(res, *id);
}

void ContactsHandler::Update(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  // The contact to change is named by the id in the body, not by the query parameter that Get and
  // Delete use.
  auto b = contacts_detail::read_contact_body(req.body());
  if (!b) return http::writeError(res, 400, "Invalid request");
  if (auto st = mail::UpdateContact(auth::GetEmail(req), b->id, b->email, b->name, b->company, b->phone, b->notes);
      !st) {
    return http::writeError(res, 500, st.error().message());
  }
  contacts_detail::write_success(res);
}

void ContactsHandler::Delete(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto id = contacts_detail::query_id(req);
  // A missing or malformed id stops here, before the mail layer is called.
  if (!id) return http::writeError(res, 400, "Invalid ID");
  if (auto st = mail::DeleteContact(auth::GetEmail(req), *id); !st) {
    return http::writeError(res, 500, st.error().message());
  }
  contacts_detail::write_success(res);
}

void ContactsHandler::CreateLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto v = contacts_detail::read_object(req.body());
  std::string name, color;
  if (!v || !members::text(*v, "name", name) || !members::text(*v, "color", color)) {
    return http::writeError(res, 400, "Invalid request");
  }
  if (name.empty()) return http::writeError(res, 400, "Name required");
  // An empty colour is replaced before storing, so the client may send "" to get the default.
  if (color.empty()) color = mail::kDefaultContactLabelColor;
  // The slug is derived here rather than taken from the client. "VIP Clients" is stored with
  // "vip-clients", the value Page later compares with its label parameter.
  auto id = mail::CreateContactLabel(auth::GetEmail(req), name, contactSlugify(name), color);
  if (!id) {
    if (contacts_detail::is_duplicate(id.error())) return http::writeError(res, 409, "Label already exists");
    return http::writeError(res, 500, id.error().message());
  }
  contacts_detail::write_created(res, *id);
}

void ContactsHandler::DeleteLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  // This id is the label's, not a contact's.
  auto id = contacts_detail::query_id(req);
  if (!id) return http::writeError(res, 400, "Invalid ID");
  if (auto st = mail::DeleteContactLabel(auth::GetEmail(req), *id); !st) {
    return http::writeError(res, 500, st.error().message());
  }
  contacts_detail::write_success(res);
}

namespace contacts_detail {

// Reads a body such as {"contact_id":7,"label_id":3}. The results are written one after the other,
// so contact may already be set when label_id fails; both callers return at once on false and use
// neither.
bool read_link(const std::string& body, int64_t& contact, int64_t& label) {
  auto v = read_object(body);
  return v && members::integer(*v, "contact_id", contact) && members::integer(*v, "label_id", label);
}

}  // namespace contacts_detail

void ContactsHandler::AddLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  int64_t contact = 0, label = 0;
  if (!contacts_detail::read_link(req.body(), contact, label)) return http::writeError(res, 400, "Invalid request");
  // Contact and label ids go in this order and have the same type, so swapping them would compile.
  // The mailbox address goes along with them.
  if (auto st = mail::AddLabelToContact(auth::GetEmail(req), contact, label); !st) {
    return http::writeError(res, 500, st.error().message());
  }
  contacts_detail::write_success(res);
}

void ContactsHandler::RemoveLabel(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  int64_t contact = 0, label = 0;
  if (!contacts_detail::read_link(req.body(), contact, label)) return http::writeError(res, 400, "Invalid request");
  // Takes the same body as AddLabel and undoes the link between the two; it does not call for
  // deleting the contact or the label.
  if (auto st = mail::RemoveLabelFromContact(auth::GetEmail(req), contact, label); !st) {
    return http::writeError(res, 500, st.error().message());
  }
  contacts_detail::write_success(res);
}

}  // namespace mq::mailweb
