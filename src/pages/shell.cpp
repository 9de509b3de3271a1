#include "pages/shell.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "accounts/labels.h"
#include "assets/assets.h"
#include "auth/handlers.h"
#include "config/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/zone.h"
#include "mail/lists.h"
#include "pages/pages.h"
#include "web/funcs.h"

namespace mq::pages {

namespace {

using Dict = ctemplate::TemplateDictionary;

ctemplate::TemplateString tv(std::string_view v) { return {v.data(), v.size()}; }

constexpr std::string_view kMailbox = "mailbox_content";

// Content template names and their files, in the order the set is built.
const std::vector<std::pair<std::string_view, std::string_view>> kContent = {
    {"mailbox_content", "partials/mailbox_list.html"},
    {"message_content", "partials/message_detail.html"},
    {"settings_content", "pages/settings.html"},
    {"contacts_content", "partials/contacts_list.html"},
    {"calendar_content", "pages/calendar.html"},
    {"filters_content", "pages/filters.html"},
    {"delegates_content", "partials/delegates.html"},
    {"outbox_content", "partials/outbox.html"},
    {"notes_content", "partials/notes.html"},
    {"chat_content", "partials/chat.html"},
    {"files_content", "partials/files.html"},
    {"admin_content", "pages/admin.html"},
};

constexpr std::string_view kShell = "base";
constexpr std::string_view kContactsSidebar = "contacts_sidebar_frag";
constexpr std::string_view kLabelTree = "label_tree";
constexpr std::string_view kSidebarTreeFragment = "sidebar_tree_fragment";

// The fragment of the mail area's label sidebar: the tree and the button.
constexpr std::string_view kSidebarTreeText =
    R"x({{%AUTOESCAPE context="HTML"}}{{>LABEL_TREE}})x"
    R"x(<button type="button" class="text-left text-sm text-blue-600 dark:text-blue-400 hover:underline" )x"
    R"x(onclick="if (typeof openLabelModal === 'function') openLabelModal()">+ Create label</button>)x";

struct Area {
  std::string_view key;   // sidebar view
  std::string_view name;  // switcher name
  std::string_view desc;  // HTML source
  std::string_view href;  // "" = the inbox of the account
  std::string_view icon;
  std::string_view badge;  // "mail", "cal", "chat" or ""
  std::string_view tab;    // tab bar name; "" = not on the tab bar
};

const Area kAreas[] = {
    {"messages", "Mail", "Email inbox and messages", "", "/static/favicon.svg", "mail", "Mail"},
    {"files", "FileQuill", "Uploads, docs &amp; sheets", "/files", "/static/files-favicon.svg", "", "Files"},
    {"contacts", "Contacts", "Address book and lists", "/contacts", "/static/contacts-favicon.svg", "",
     "Contacts"},
    {"calendar", "Calendar", "Events and scheduling", "/calendar", "/static/calendar-favicon.svg", "cal",
     "Calendar"},
    {"notes", "Notes", "Markdown notes with history", "/notes", "/static/notes-favicon.svg", "", "Notes"},
    {"chat", "Chat", "Channels, threads &amp; DMs", "/chat", "/static/chat-favicon.svg", "chat", "Chat"},
};
// Tab bar order.
constexpr std::string_view kTabOrder[] = {"messages", "chat", "calendar", "notes", "files", "contacts"};

const Area& area_of(std::string_view view) {
  for (const auto& a : kAreas) {
    if (a.key == view) return a;
  }
  return kAreas[0];
}

bool is_app_view(std::string_view v) {
  return v == "chat" || v == "calendar" || v == "contacts" || v == "files" || v == "notes";
}

std::string badge_text(int64_t n) { return n >= 100 ? "99+" : std::to_string(n); }

std::string inbox_url(std::string_view email) { return fmt::format("/mailbox/{}/inbox", email); }

std::string placeholder(std::string_view view) {
  if (view == "contacts") return "Search contacts...";
  if (view == "calendar") return "Search calendar...";
  if (view == "notes") return "Search notes...";
  if (view == "chat") return "Search chat messages...";
  if (view == "files") return "Search files...";
  return "Search mail (e.g. from:alice label:unread is:starred)";
}

// Icons of the label tree by slug; user labels get a tag in their colour.
std::string label_icon(const web::Label& l) {
  auto svg = [](std::string_view cls, std::string_view path) {
    return fmt::format(
        R"(<svg class="w-4 h-4 {}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="{}"/></svg>)",
        cls, path);
  };
  if (l.Slug == "inbox") return svg("text-gray-600", "M3 13h5l2 3h4l2-3h5M5 5h14l2 8v6H3v-6z");
  if (l.Slug == "starred") return svg("text-yellow-500", "M12 3l2.7 5.6 6.3.9-4.5 4.4 1 6.1L12 17l-5.5 3 1-6.1L3 9.5l6.3-.9z");
  if (l.Slug == "sent") return svg("text-green-600", "M3 11l18-8-8 18-2-8z");
  if (l.Slug == "drafts") return svg("text-orange-500", "M4 20h4L19 9l-4-4L4 16z");
  if (l.Slug == "trash") return svg("text-red-500", "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13");
  if (l.Slug == "spam") return svg("text-red-500", "M12 3l10 18H2zM12 10v4M12 17v1");
  // The colour is checked before it goes into markup.
  std::string color = l.Color;
  bool ok = color.size() == 7 && color[0] == '#' &&
            color.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
  if (!ok) color = web::labelColor(l.Slug);
  return fmt::format(
      R"(<svg class="w-4 h-4" style="color: {}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M3 12V3h9l9 9-9 9z"/></svg>)",
      color);
}

void fill_tree(Dict& dict, const std::vector<web::LabelNode>& nodes, std::string_view email,
               std::string_view current) {
  for (const auto& n : nodes) {
    Dict* d = dict.AddSectionDictionary("NODE");
    d->SetIntValue("ID", n.ID);
    d->SetValue("SLUG", n.Slug);
    d->SetValue("NAME", n.Name);
    d->SetValue("DISPLAY_NAME", n.DisplayName);
    d->SetValue("COLOR", n.Color);
    d->SetIntValue("PARENT", web::parentIDOrZero(n));
    d->SetValue("HREF", fmt::format("/mailbox/{}/{}", email, n.Slug));
    d->SetValue("ICON", label_icon(n));
    if (n.Slug == current) d->ShowSection("CURRENT");
    if (n.UnreadCount > 0) d->SetValueAndShowSection("N", std::to_string(n.UnreadCount), "UNREAD");
    if (n.Children.empty()) {
      d->ShowSection("NO_CHILDREN");
    } else {
      d->ShowSection("HAS_CHILDREN");
      Dict* inc = d->AddIncludeDictionary("CHILDREN");
      inc->SetFilename(std::string(kLabelTree));
      fill_tree(*inc, n.Children, email, current);
    }
    if (n.Slug == "inbox") {
      Dict* o = d->AddSectionDictionary("OUTBOX");
      o->SetValue("OUTBOX_HREF", fmt::format("/mailbox/{}/outbox", email));
      if (current == "outbox") o->ShowSection("OUTBOX_CURRENT");
    }
  }
}

void add_label_tree(Dict& dict, const AppShellData& d) {
  Dict* inc = dict.AddIncludeDictionary("LABEL_TREE");
  inc->SetFilename(std::string(kLabelTree));
  fill_tree(*inc, web::buildLabelTree(d.Labels), d.Email, d.CurrentLabelSlug);
}

void fill_contacts_sidebar(Dict* inc, const std::vector<mail::ContactLabel>& labels, std::string_view current) {
  if (current.empty()) inc->ShowSection("ALL_CURRENT");
  for (const auto& l : labels) {
    Dict* c = inc->AddSectionDictionary("CLABEL");
    c->SetIntValue("ID", l.ID);
    c->SetValue("SLUG", l.Slug);
    c->SetValue("NAME", l.Name);
    c->SetValue("COLOR", l.Color);
    c->SetIntValue("COUNT", l.ContactCount);
    if (l.ContactCount > 0) c->ShowSection("HAS_COUNT");
    if (!current.empty() && l.Slug == current) c->ShowSection("CURRENT");
  }
}

void add_contacts_sidebar(Dict& dict, const std::vector<mail::ContactLabel>& labels, std::string_view current) {
  Dict* inc = dict.AddIncludeDictionary("CONTACTS_SIDEBAR_FRAG");
  inc->SetFilename(std::string(kContactsSidebar));
  fill_contacts_sidebar(inc, labels, current);
}

std::string text_of(std::string_view path, const std::map<std::string, std::string, std::less<>>& overrides,
                    std::string_view name) {
  if (auto it = overrides.find(name); it != overrides.end()) return it->second;
  return loadTemplate(path);
}

class DbSources : public ShellSources {
 public:
  Result<std::vector<delegation::DelegatedAccount>> DelegatedAccounts(const std::string& email) override {
    return delegation::GetDelegatedAccounts(email);
  }
  Result<std::vector<mail::SavedSearch>> SavedSearches(const std::string& email) override {
    return mail::GetSavedSearches(email);
  }
  Result<std::vector<mail::ContactLabel>> ContactLabels(const std::string& email) override {
    return mail::GetContactLabels(email);
  }
  Result<int64_t> TotalUnread(const std::string& email) override { return mail::GetTotalUnread(email); }
  Result<std::map<int64_t, int64_t>> UnreadCounts(const std::string& email) override {
    return mail::GetUnreadCounts(email);
  }
  std::optional<int64_t> InboxLabelID(const std::string& email) override { return mail::InboxLabelID(email); }
  Result<std::vector<ChatConversationSummary>> ChatConversations(const std::string& email) override;
  Result<int64_t> TodaysUpcomingEvents(const std::string& email, const Time& now) override {
    return mail::CountTodaysUpcomingEvents(email, now, config::DisplayTZ());
  }
};

std::mutex g_chat_mu;
std::shared_ptr<ChatSource> g_chat;

Result<std::vector<ChatConversationSummary>> DbSources::ChatConversations(const std::string& email) {
  std::shared_ptr<ChatSource> src;
  {
    std::lock_guard lock(g_chat_mu);
    src = g_chat;
  }
  if (!src) return std::vector<ChatConversationSummary>{};
  return src->ListChatConversationsFor(email);
}

void write_error(http::Response& res, std::string_view prefix, const Error& e) {
  res.set_status(500);
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_body(std::string(prefix) + e.message());
}

}  // namespace

PageSpec PageSpecFor(std::string_view page) {
  constexpr unsigned kShellFields = kLabels | kDarkMode | kSettings;
  if (page == "mailbox") return {"mailbox_content", "messages", kShellFields | kTotals | kLabelSlug, ""};
  if (page == "message") return {"message_content", "messages", kShellFields | kTotals | kLabelSlug, ""};
  if (page == "outbox") return {"outbox_content", "messages", kShellFields | kTotals, "outbox"};
  if (page == "filters") return {"filters_content", "messages", kShellFields | kTotals, ""};
  if (page == "delegates") return {"delegates_content", "messages", kShellFields, ""};
  if (page == "settings") return {"settings_content", "", kShellFields, ""};
  if (page == "contacts") return {"contacts_content", "contacts", kShellFields | kLabelSlug, ""};
  if (page == "calendar") return {"calendar_content", "calendar", 0, ""};
  if (page == "notes") return {"notes_content", "notes", kShellFields | kLabelSlug | kNoteLabels, ""};
  if (page == "chat") return {"chat_content", "chat", kShellFields, ""};
  if (page == "files") return {"files_content", "files", 0, ""};
  if (page == "admin") return {"admin_content", "", kDarkMode | kSettings, ""};
  return {kMailbox, "messages", 0, ""};
}

const std::vector<std::pair<std::string_view, std::string_view>>& ContentTemplates() { return kContent; }

void SetChatSource(std::shared_ptr<ChatSource> src) {
  std::lock_guard lock(g_chat_mu);
  g_chat = std::move(src);
}

std::shared_ptr<ShellSources> DataSources() { return std::make_shared<DbSources>(); }

AppShell::AppShell(Deps deps) : deps_(std::move(deps)), set_(std::make_unique<web::TemplateSet>()) {}

Result<std::unique_ptr<AppShell>> AppShell::Create(Deps deps) {
  std::unique_ptr<AppShell> shell(new AppShell(std::move(deps)));
  const auto& ov = shell->deps_.template_overrides;
  auto add = [&](std::string_view name, std::string_view path) -> Status {
    return shell->set_->add(name, text_of(path, ov, name));
  };
  for (const auto& [name, path] : kContent) {
    if (auto s = add(name, path); !s) return fail(s.error());
  }
  if (auto s = add(kShell, "layouts/base.html"); !s) return fail(s.error());
  if (auto s = add(kContactsSidebar, "partials/contacts_sidebar.html"); !s) return fail(s.error());
  if (auto s = add(kLabelTree, "partials/label_tree.html"); !s) return fail(s.error());
  if (auto s = shell->set_->add(kSidebarTreeFragment, kSidebarTreeText); !s) return fail(s.error());
  shell->set_->freeze();
  return shell;
}

AppShellData AppShell::Collect(const http::Request& req, std::string_view page, const PageRecord* rec) const {
  AppShellData d;
  d.Email = auth::GetEmail(req);
  d.SessionEmail = auth::GetSessionEmail(req);
  d.IsAdmin = auth::GetIsAdmin(req);
  const PageSpec spec = PageSpecFor(page);
  if (rec) {
    if (spec.Fields & kLabels) d.Labels = rec->Labels;
    if (spec.Fields & kTotals) {
      d.TotalUnread = rec->TotalUnread;
      d.TotalRead = rec->TotalRead;
    }
    if (spec.Fields & kDarkMode) d.DarkMode = rec->DarkMode;
    if (spec.Fields & kSettings) d.Settings = rec->Settings;
    if (spec.Fields & kLabelSlug) d.CurrentLabelSlug = rec->LabelSlug;
    if (spec.Fields & kNoteLabels) d.NoteLabels = rec->NoteLabels;
  }
  if (!spec.FixedSlug.empty()) d.CurrentLabelSlug = spec.FixedSlug;

  const bool settings_page = page == "settings";
  const std::string scope = settings_page && rec ? rec->AppScope : "";
  d.SidebarView = settings_page ? scope : std::string(spec.SidebarView);

  auto& src = *deps_.sources;
  if (auto r = src.DelegatedAccounts(d.SessionEmail)) d.DelegatedAccounts = std::move(*r);
  if (auto r = src.SavedSearches(d.SessionEmail)) d.SavedSearches = std::move(*r);
  if (const auto* ctx = auth::GetDelegation(req)) d.Delegation = *ctx;

  if (d.Delegation) {
    if (auto inbox = src.InboxLabelID(d.Email)) {
      if (auto counts = src.UnreadCounts(d.Email)) {
        if (auto it = counts->find(*inbox); it != counts->end()) d.TabBadgeMail = it->second;
      }
    }
  } else if (rec && (spec.Fields & kTotals)) {
    // The mail pages' own record already carries GetTotalUnread of the
    // effective address: the same value, without a second count.
    d.TabBadgeMail = rec->TotalUnread;
  } else if (auto n = src.TotalUnread(d.Email)) {
    d.TabBadgeMail = *n;
  }
  if (auto convs = src.ChatConversations(d.SessionEmail)) {
    for (const auto& c : *convs) d.TabBadgeChat += c.Unread;
  }
  {
    Time now = in_zone(deps_.clock->now(), deps_.display_zone);
    if (auto n = src.TodaysUpcomingEvents(d.SessionEmail, now)) d.TabBadgeCal = *n;
  }

  if (settings_page) {
    d.SettingsURL = scope.empty() ? "/settings" : "/settings/" + scope;
  } else {
    d.SettingsURL = is_app_view(d.SidebarView) ? "/settings/" + d.SidebarView : "/settings";
  }
  if (d.SidebarView == "contacts") {
    if (auto r = src.ContactLabels(d.Email)) d.ContactLabels = std::move(*r);
  }
  d.HideSidebar = page == "chat" || (settings_page && !scope.empty());
  d.AppVersion = deps_.app_version;
  if (deps_.asset_version) d.AssetVersion = deps_.asset_version();
  return d;
}

void AppShell::FillShell(Dict& dict, const AppShellData& d) const {
  using web::TemplateFuncs;
  const std::string& view = d.SidebarView;
  const Area& area = area_of(is_app_view(view) ? view : "messages");
  const bool mail_view = !is_app_view(view);

  dict.SetValue("DARK_CLASS", TemplateFuncs::darkModeClass(d.DarkMode));
  dict.SetValue("FAVICON", tv(area.icon));
  dict.SetValue("SIDEBAR_VIEW", view);
  dict.SetValue("ASSET_VERSION", d.AssetVersion);
  dict.SetValue("APP_VERSION", d.AppVersion);
  dict.SetValue("CONTENT", d.Content);
  dict.SetValue("LABELS_JSON", TemplateFuncs::jsonLabels(d.Labels).text);
  dict.SetValue("EMAIL_JSON", TemplateFuncs::jsonStr(d.Email).text);
  dict.SetValue("SESSION_EMAIL_JSON", TemplateFuncs::jsonStr(d.SessionEmail).text);
  dict.SetValue("IS_ADMIN_JSON", TemplateFuncs::jsonBool(d.IsAdmin).text);
  dict.SetValue("NOTIFICATIONS_JSON",
                TemplateFuncs::jsonBool(d.Settings && d.Settings->NotificationsEnabled).text);
  dict.SetValue("CHAT_SOUND_JSON",
                TemplateFuncs::jsonStr(d.Settings && !d.Settings->ChatSound.empty() ? d.Settings->ChatSound : "ping").text);
  dict.SetValue("CHAT_SCOPE_JSON",
                TemplateFuncs::jsonStr(d.Settings && !d.Settings->ChatNotifyScope.empty() ? d.Settings->ChatNotifyScope
                                                                                          : "all")
                    .text);
  if (TemplateFuncs::isDesktop()) dict.ShowSection("DESKTOP");
  dict.SetValue("SEARCH_PLACEHOLDER", placeholder(view));
  dict.SetValue("EMAIL", d.Email);
  dict.SetValue("INITIALS", TemplateFuncs::initials(d.Email));
  dict.SetValue("SETTINGS_URL", d.SettingsURL);
  dict.SetValue("INBOX_URL", inbox_url(d.Email));

  auto badge_of = [&](std::string_view kind) -> int64_t {
    if (kind == "mail") return d.TabBadgeMail;
    if (kind == "cal") return d.TabBadgeCal;
    if (kind == "chat") return d.TabBadgeChat;
    return 0;
  };

  if (!d.Delegation) {
    Dict* sw = dict.AddSectionDictionary("SWITCHER");
    sw->SetValue("CURRENT_ICON", tv(area.icon));
    sw->SetValue("CURRENT_NAME", tv(area.name));
    for (const auto& a : kAreas) {
      Dict* e = sw->AddSectionDictionary("AREA");
      e->SetValue("HREF", a.href.empty() ? inbox_url(d.Email) : std::string(a.href));
      e->SetValue("AREA_KEY", tv(a.key));
      e->SetValue("ICON", tv(a.icon));
      e->SetValue("NAME", tv(a.name));
      e->SetValue("DESC", tv(a.desc));
      if (&a == &area) e->ShowSection("CURRENT");
      if (!a.badge.empty() && badge_of(a.badge) >= 1) {
        Dict* b = e->AddSectionDictionary("BADGE");
        b->SetValue("KIND", tv(a.badge));
        b->SetValue("TEXT", badge_text(badge_of(a.badge)));
        if (a.badge == "cal") b->ShowSection("CAL");
      }
    }
    Dict* own = dict.AddSectionDictionary("OWN_MENU");
    if (mail_view) own->ShowSection("MAIL_AREA");
    if (d.IsAdmin) own->SetValueAndShowSection("ADMIN_URL", d.SettingsURL + "/admin", "ADMIN");
    if (mail_view && !d.DelegatedAccounts.empty()) {
      Dict* list = own->AddSectionDictionary("DELEGATED_LIST");
      for (const auto& acc : d.DelegatedAccounts) {
        Dict* a = list->AddSectionDictionary("ACCOUNT");
        a->SetValue("ACCOUNT_EMAIL", acc.Email);
        a->SetValue("ACCOUNT_INITIALS", TemplateFuncs::initialsOr(acc.DisplayName, acc.Email));
        a->SetValue("ACCOUNT_NAME", acc.DisplayName.empty() ? acc.Email : acc.DisplayName);
      }
    }
  } else {
    dict.ShowSection("DELEGATED_NOTE");
    Dict* b = dict.AddSectionDictionary("DELEGATION");
    b->SetValue("DELEGATOR", d.Delegation->DelegatorEmail);
    for (const auto& p : d.Delegation->Permissions) b->AddSectionDictionary("PERM")->SetValue("PERM_NAME", p);
    b->SetValue("BACK_URL", inbox_url(d.SessionEmail));
  }

  if (d.HideSidebar || view == "chat") dict.ShowSection("SIDEBAR_HIDDEN");
  if (view == "contacts") {
    add_contacts_sidebar(*dict.AddSectionDictionary("CONTACTS_SIDEBAR"), d.ContactLabels, d.CurrentLabelSlug);
  } else if (view == "calendar") {
    dict.ShowSection("CALENDAR_SIDEBAR");
  } else if (view == "files") {
    dict.ShowSection("FILES_SIDEBAR");
  } else if (view == "notes") {
    Dict* n = dict.AddSectionDictionary("NOTES_SIDEBAR");
    if (d.CurrentLabelSlug.empty()) n->ShowSection("NO_NOTE_LABEL");
    for (const auto& l : d.NoteLabels) {
      Dict* e = n->AddSectionDictionary("NOTE_LABEL");
      e->SetValue("SLUG", l.Slug);
      e->SetValue("NAME", l.Name);
      e->SetValue("COLOR", l.Color);
      if (l.Slug == d.CurrentLabelSlug) e->ShowSection("CURRENT");
      if (l.NoteCount > 0) e->SetValueAndShowSection("N", std::to_string(l.NoteCount), "COUNT");
    }
  } else if (view != "chat") {
    Dict* m = dict.AddSectionDictionary("MAIL_SIDEBAR");
    add_label_tree(*m, d);
    if (d.TotalUnread < 1) m->ShowSection("NO_UNREAD");
    if (d.TotalRead < 1) m->ShowSection("NO_READ");
    m->SetIntValue("TOTAL_UNREAD", d.TotalUnread);
    m->SetIntValue("TOTAL_READ", d.TotalRead);
    for (const auto& s : d.SavedSearches) {
      Dict* e = m->AddSectionDictionary("SAVED_SEARCH");
      e->SetIntValue("ID", s.ID);
      e->SetValue("NAME", s.Name);
      e->SetValue("QUERY", s.Query);
    }
    if (!d.Delegation) m->ShowSection("MAIL_LINKS");
  }
  if (view != "chat" && view != "notes") dict.ShowSection("SHORTCUT_HINT");

  for (std::string_view key : kTabOrder) {
    const Area& a = area_of(key);
    Dict* t = dict.AddSectionDictionary("TAB");
    t->SetValue("KEY", tv(a.key));
    t->SetValue("NAME", tv(a.tab));
    t->SetValue("ICON", tv(a.icon));
    t->SetValue("HREF", a.href.empty() ? inbox_url(d.Email) : std::string(a.href));
    if (&a == &area) t->ShowSection("ACTIVE");
    if (!a.badge.empty()) {
      Dict* b = t->AddSectionDictionary("HAS_BADGE");
      int64_t n = badge_of(a.badge);
      b->SetValue("KIND", tv(a.badge));
      b->SetValue("TEXT", n >= 1 ? badge_text(n) : "");
      if (n < 1) b->ShowSection("ZERO");
      if (a.badge == "cal") b->ShowSection("CAL");
    }
  }
}

void AppShell::render(http::Response& res, const http::Request& req, std::string_view page,
                      const PageRecord* record) const {
  const PageSpec spec = PageSpecFor(page);
  Dict content_dict("content");
  if (record && record->FillContent) record->FillContent(content_dict);
  auto content = set_->render(spec.Content, content_dict);
  if (!content) return write_error(res, "Content render error: ", content.error());

  AppShellData data = Collect(req, page, record);
  data.Content = std::move(*content);
  Dict dict("shell");
  FillShell(dict, data);
  auto page_text = set_->render(kShell, dict);
  if (!page_text) return write_error(res, "Template error: ", page_text.error());
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(std::move(*page_text));
}

Result<std::string> AppShell::SidebarTreeFragment(const AppShellData& data) const {
  Dict dict("sidebar");
  add_label_tree(dict, data);
  return set_->render(kSidebarTreeFragment, dict);
}

Result<std::string> AppShell::ContactsFragment(const PageRecord& record) const {
  Dict dict("contacts");
  if (record.FillContent) record.FillContent(dict);
  return set_->render("contacts_content", dict);
}

Result<std::string> AppShell::ContactsSidebarFragment(const std::vector<mail::ContactLabel>& labels,
                                                      std::string_view current) const {
  Dict dict("contacts_sidebar");
  fill_contacts_sidebar(&dict, labels, current);
  return set_->render(kContactsSidebar, dict);
}

const AppShell& DefaultShell() {
  static const std::unique_ptr<AppShell> shell = [] {
    AppShell::Deps deps;
    deps.sources = DataSources();
    deps.clock = system_clock();
    deps.display_zone = config::DisplayTZ();
    deps.app_version = auth::Version();
    deps.asset_version = [] { return assets::AssetVersion(); };
    auto s = AppShell::Create(std::move(deps));
    if (!s) {
      log::line("page templates: " + s.error().message());
      std::abort();
    }
    return std::move(*s);
  }();
  return *shell;
}

void renderAppShell(http::Response& res, const http::Request& req, std::string_view page,
                    const PageRecord* record) {
  DefaultShell().render(res, req, page, record);
}

const StartupValues& Startup() {
  static const std::map<std::string, std::string, std::less<>> ext = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},     {"pdf", "application/pdf"},
      {"txt", "text/plain"},       {"md", "text/plain"},       {"csv", "text/plain"},
      {"json", "application/json"}, {"zip", "application/zip"}, {"svg", "text/plain"},
  };
  static const std::map<std::string, std::string, std::less<>> bundle = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".ico", "image/x-icon"},
  };
  static const StartupValues v{
      "^#[0-9a-fA-F]{6}$", R"(\[attachment:(\d+)\])", R"((/api/attachments/)(\d+))",
      R"((?i)<a\s+([^>]*?)(?:>|/>))", &ext, &bundle,
  };
  return v;
}

}  // namespace mq::pages
