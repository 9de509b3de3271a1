// The delegates page.
#include "mailweb/delegates_page.h"

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "pages/shell.h"

namespace mq::mailweb {

// Renders the delegates page even when a look-up fails, since that part of the record then keeps
// its default; labels follow the effective mailbox, settings the signed-in user.
void DelegatesPageHandler::Page(http::Request& req, http::Response& res) {
  pages::PageRecord rec;
  if (auto labels = accounts::GetLabels(auth::GetEmail(req))) rec.Labels = std::move(*labels);
  if (auto s = accounts::GetUserSettings(auth::GetSessionEmail(req)); s && *s) {
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }
  pages::renderAppShell(res, req, "delegates", &rec);
}

}  // namespace mq::mailweb
