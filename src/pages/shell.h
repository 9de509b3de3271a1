// The page shell of every signed-in page: top bar, area switcher with its
// unread badges, account menu, sidebar per area and delegation banner, with
// the page's own content template rendered into it.
//
// Templates ("layouts/base.html", "partials/contacts_sidebar.html",
// "partials/label_tree.html" and the content templates) come from the
// compiled set through loadTemplate; they are parsed once, on first use, and
// shared read-only by every render afterwards.
//
// A page handler fills a PageRecord; which of its fields the shell takes is
// decided by the page name (see PageSpecFor). The content template is
// rendered first, into memory: when that fails the reply is 500
// "Content render error: <error>" and nothing of the shell is written.
// Look-up failures of the shell's own data (delegated mailboxes, saved
// searches, contact labels, the three badges) never fail a page.
//
// Threads: renderAppShell and AppShell::render may run on any number of
// request threads at once.
#pragma once

#include <cstring>  // ctemplate uses strlen without including it
#include <ctemplate/template_dictionary.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "core/result.h"
#include "core/time.h"
#include "delegation/delegation.h"
#include "http/http.h"
#include "mail/contacts.h"
#include "mail/sync_state.h"
#include "models/settings.h"
#include "web/labels.h"
#include "web/templates.h"

namespace date {
class time_zone;
}

namespace mq::pages {

// A label of the notes sidebar.
struct NoteLabel {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Color;
  int64_t NoteCount = 0;
};

// What a page hands the shell. Each page fills the fields it has; the page
// name decides which of them the shell reads. FillContent puts the page's
// own values into the dictionary its content template is rendered with.
struct PageRecord {
  std::vector<web::Label> Labels;
  // GetTotalUnread / GetTotalRead of the effective address (0 on error);
  // on the pages that take them the mail badge of the own mailbox reuses
  // TotalUnread instead of counting again.
  int64_t TotalUnread = 0;
  int64_t TotalRead = 0;
  bool DarkMode = false;
  std::optional<models::UserSettings> Settings;
  std::string LabelSlug;
  std::string AppScope;  // settings page: "", "chat", "calendar", "notes", "contacts", ...
  std::vector<NoteLabel> NoteLabels;
  std::function<void(ctemplate::TemplateDictionary&)> FillContent;
};

// The shell's data record.
struct AppShellData {
  std::string Email;
  std::string SessionEmail;
  bool IsAdmin = false;
  std::vector<web::Label> Labels;
  int64_t TotalUnread = 0;
  int64_t TotalRead = 0;
  bool DarkMode = false;
  std::optional<models::UserSettings> Settings;
  std::string Content;  // rendered content, inserted unescaped
  std::string CurrentLabelSlug;
  std::vector<delegation::DelegatedAccount> DelegatedAccounts;
  std::string SidebarView;
  std::vector<mail::ContactLabel> ContactLabels;
  std::vector<NoteLabel> NoteLabels;
  std::vector<mail::SavedSearch> SavedSearches;
  std::optional<auth::DelegationContext> Delegation;
  std::string SettingsURL;
  bool HideSidebar = false;
  int64_t TabBadgeMail = 0;
  int64_t TabBadgeChat = 0;
  int64_t TabBadgeCal = 0;
  std::string AppVersion;
  std::string AssetVersion;
};

// The fields of the page record a page name takes.
enum PageField : unsigned {
  kLabels = 1u << 0,
  kTotals = 1u << 1,  // TotalUnread and TotalRead
  kDarkMode = 1u << 2,
  kSettings = 1u << 3,
  kLabelSlug = 1u << 4,  // CurrentLabelSlug = the record's LabelSlug
  kNoteLabels = 1u << 5,
};

struct PageSpec {
  std::string_view Content;      // content template name
  std::string_view SidebarView;  // "" for the settings page: its AppScope
  unsigned Fields = 0;           // PageField bits
  std::string_view FixedSlug;    // CurrentLabelSlug when not taken from the record
};

// The page-name table; an unknown name gives the mailbox content, sidebar
// view "messages" and no fields.
PageSpec PageSpecFor(std::string_view page);

// The content template names the shell can render, with their file.
const std::vector<std::pair<std::string_view, std::string_view>>& ContentTemplates();

// The chat conversations of a user (summed for the chat badge). Until the
// chat area exists the default answers no conversations.
struct ChatConversationSummary {
  int64_t ID = 0;
  int64_t Unread = 0;
};
class ChatSource {
 public:
  virtual ~ChatSource() = default;
  virtual Result<std::vector<ChatConversationSummary>> ListChatConversationsFor(const std::string& email) = 0;
};
// Installs the process-wide chat source (the chat area does this at start).
void SetChatSource(std::shared_ptr<ChatSource> src);

// Where the shell's data comes from; DataSources reads the database.
class ShellSources {
 public:
  virtual ~ShellSources() = default;
  virtual Result<std::vector<delegation::DelegatedAccount>> DelegatedAccounts(const std::string& email) = 0;
  virtual Result<std::vector<mail::SavedSearch>> SavedSearches(const std::string& email) = 0;
  virtual Result<std::vector<mail::ContactLabel>> ContactLabels(const std::string& email) = 0;
  virtual Result<int64_t> TotalUnread(const std::string& email) = 0;
  virtual Result<std::map<int64_t, int64_t>> UnreadCounts(const std::string& email) = 0;
  virtual std::optional<int64_t> InboxLabelID(const std::string& email) = 0;
  virtual Result<std::vector<ChatConversationSummary>> ChatConversations(const std::string& email) = 0;
  virtual Result<int64_t> TodaysUpcomingEvents(const std::string& email, const Time& now) = 0;
};
std::shared_ptr<ShellSources> DataSources();

class AppShell {
 public:
  struct Deps {
    std::shared_ptr<ShellSources> sources;  // required
    std::shared_ptr<Clock> clock;           // required
    const date::time_zone* display_zone = nullptr;  // required
    std::string app_version;
    std::function<std::string()> asset_version;  // computed at each render
    // Template texts by name replacing the compiled ones (tests).
    std::map<std::string, std::string, std::less<>> template_overrides;
  };
  // Parses every template; error when one does not parse.
  static Result<std::unique_ptr<AppShell>> Create(Deps deps);

  // Steps before the content render: the shell record without Content.
  AppShellData Collect(const http::Request& req, std::string_view page, const PageRecord* record) const;

  // Renders the content template of `page` with the record, then the shell.
  void render(http::Response& res, const http::Request& req, std::string_view page,
              const PageRecord* record) const;

  // The label sidebar fragment ("sidebar_tree_fragment": the label tree of
  // the data's labels and a "+ Create label" button).
  Result<std::string> SidebarTreeFragment(const AppShellData& data) const;
  // "contacts_content" of the contacts fragment set.
  Result<std::string> ContactsFragment(const PageRecord& record) const;
  // "contacts_sidebar_frag" alone: the contact-label list, the label whose
  // slug is `current` marked.
  Result<std::string> ContactsSidebarFragment(const std::vector<mail::ContactLabel>& labels,
                                              std::string_view current) const;

  // The dictionary of the shell (exposed for tests of its values).
  void FillShell(ctemplate::TemplateDictionary& dict, const AppShellData& d) const;

 private:
  explicit AppShell(Deps deps);
  Deps deps_;
  std::unique_ptr<web::TemplateSet> set_;
};

// The process-wide shell over the database, the system clock and the
// display zone (built on first use; a template that fails to parse stops
// the program).
const AppShell& DefaultShell();

// Writes the whole page for `page` (PageSpecFor) with the process-wide shell.
void renderAppShell(http::Response& res, const http::Request& req, std::string_view page,
                    const PageRecord* record = nullptr);

// Values compiled at start for other areas.
struct StartupValues {
  std::string_view ColorPattern;
  std::string_view ChatAttachmentRefPattern;
  std::string_view AttachmentURLPattern;
  std::string_view LinkTagPattern;
  const std::map<std::string, std::string, std::less<>>* ExtensionContentTypes;
  const std::map<std::string, std::string, std::less<>>* BundleContentTypes;
};
const StartupValues& Startup();

}  // namespace mq::pages
