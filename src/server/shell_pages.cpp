/*
 * Gathers the data a named page needs and passes it to the app shell renderer. The bits in the
 * page spec decide whether labels with their unread counts and the mail totals are queried, while
 * the label slug and the settings scope are cut from the request path. A query that fails leaves
 * its fields as they were, so the page is still rendered.
 */
#include <string_view>

#include "accounts/labels.h"
#include "auth/auth.h"
#include "core/text.h"
#include "mail/lists.h"
#include "pages/shell.h"
#include "server/handlers.h"

namespace mq::server {

void shellPage(http::Request& req, http::Response& res, std::string_view page) {
  pages::PageRecord rec;
  const std::string email = auth::GetEmail(req);
  const auto spec = pages::PageSpecFor(page);
  if (spec.Fields & pages::kLabels) {
    if (auto labels = accounts::GetLabels(email)) {
      rec.Labels = std::move(*labels);
      if (auto counts = mail::GetUnreadCounts(email)) {
        for (auto& l : rec.Labels) {
          // A label the counts map lacks keeps the UnreadCount it came with.
          if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = it->second;
        }
      }
    }
  }
  if (spec.Fields & pages::kTotals) {
    if (auto n = mail::GetTotalUnread(email)) rec.TotalUnread = *n;
    if (auto n = mail::GetTotalRead(email)) rec.TotalRead = *n;
  }
  std::string_view path = req.path();
  if (page == "mailbox" || page == "message") {
    // /mailbox/{address}/{slug}[/{id}]
    auto parts = text::split(path.substr(std::string_view("/mailbox/").size()), '/');
    if (parts.size() >= 2) rec.LabelSlug = std::string(parts[1]);
  }
  if (page == "settings" && path.starts_with("/settings/")) {
    std::string_view scope = path.substr(std::string_view("/settings/").size());
    // "/settings/filters" is the mail area's own settings.
    if (scope == "chat" || scope == "calendar" || scope == "notes" || scope == "contacts") rec.AppScope = scope;
  }
  pages::renderAppShell(res, req, page, &rec);
}

}  // namespace mq::server
