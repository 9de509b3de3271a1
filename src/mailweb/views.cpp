// The list and message views, as full pages in the app shell and as htmx
// fragments.
#include <fmt/format.h>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/attachments.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mailweb/mailbox.h"
#include "mailweb/plain.h"
#include "mailweb/render.h"
#include "pages/shell.h"

namespace mq::mailweb {

namespace views_detail {

// The path below "/mailbox/" split at every "/".
std::vector<std::string> segments(const http::Request& req) {
  // "/mailbox/" has nine characters. "/mailbox/a/inbox/42" gives "a", "inbox" and "42": the
  // account, the label slug and the message id. The handlers take the account from auth::GetEmail,
  // not from the first segment.
  std::string_view rest = req.path();
  if (rest.starts_with("/mailbox/")) rest.remove_prefix(9);
  return text::split(rest, '/');
}

// Rounds up without floating point. With a page size of 50, for example, 101 messages give (101 +
// 49) / 50 = 3 pages and 100 give 2; an empty list has 0 pages.
int64_t total_pages(int64_t total) { return (total + kPageSize - 1) / kPageSize; }

// What the shell shows around the content. Only the full-page handlers load it; the fragments do
// without.
struct Sidebar {
  std::vector<models::Label> labels;
  int64_t unread = 0, read = 0;
  std::optional<models::UserSettings> settings;
};

// Each part is loaded on its own and a failure leaves that part at its default, so a page still
// renders with, say, no labels or a count of 0.
Sidebar load_sidebar(const std::string& email) {
  Sidebar s;
  if (auto labels = accounts::GetLabels(email)) s.labels = std::move(*labels);
  if (auto counts = mail::GetUnreadCounts(email)) {
    for (auto& l : s.labels) {
      // Labels missing from the counts keep the UnreadCount they were loaded with.
      if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = static_cast<int>(it->second);
    }
  }
  if (auto n = mail::GetTotalUnread(email)) s.unread = *n;
  if (auto n = mail::GetTotalRead(email)) s.read = *n;
  if (auto st = accounts::GetUserSettings(email); st && *st) s.settings = std::move(**st);
  return s;
}

// Consumes the sidebar: labels and settings are moved out, so the caller must not use it
// afterwards. Without a settings record dark mode is off.
pages::PageRecord page_record(Sidebar&& s, std::string slug) {
  pages::PageRecord rec;
  rec.Labels = std::move(s.labels);
  rec.TotalUnread = s.unread;
  rec.TotalRead = s.read;
  rec.DarkMode = s.settings && s.settings->DarkMode;
  rec.Settings = std::move(s.settings);
  rec.LabelSlug = std::move(slug);
  return rec;
}

// Loads one page of the list; the error text on failure.
Result<mail::MessagePage> load_list(const std::string& email, const std::string& slug, const std::string& q, int page,
                                    const std::string& sort) {
  // A search query takes precedence and the slug is not passed on, so a search is not limited to
  // the label in the path.
  if (!q.empty()) return mail::SearchMessagesSorted(email, q, page, kPageSize, sort);
  return mail::GetMessageListSorted(email, slug, page, kPageSize, sort);
}

std::pair<int64_t, int64_t> neighbours(const std::string& email, const std::string& q, const std::string& slug,
                                       int64_t id) {
  // Follows the same rule as load_list, so previous and next stay within the search results when
  // the message was opened from a search.
  auto r = q.empty() ? mail::GetMessageNeighbors(email, slug, id) : mail::GetMessageNeighborsSearch(email, q, id);
  // 0 stands for no neighbour, as in the defaults of MessageContent; a failed lookup therefore
  // looks like a message with none.
  if (!r) return {0, 0};
  return *r;
}

}  // namespace views_detail

void MailboxHandler::MailboxView(http::Request& req, http::Response& res) {
  using namespace views_detail;
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::redirect(req, res, "/login", 303);
  auto seg = segments(req);
  // A single segment is taken as a label slug, not as an account: "/mailbox/inbox" is redirected
  // to the same label below the effective account. It is escaped again because it goes into a new
  // URL.
  if (seg.size() == 1) {
    return http::redirect(req, res, "/mailbox/" + email + "/" + text::path_escape(seg[0]), 303);
  }
  // A path ending in a slash, such as "/mailbox/a/", has an empty second segment and opens the
  // inbox.
  const std::string slug = seg[1].empty() ? "inbox" : seg[1];
  const std::string q = req.query().get("q");
  const int page = parsePage(req);
  const std::string sort = resolveListSort(req, email);
  auto list = load_list(email, slug, q, page, sort);
  // Tested before the sidebar is loaded, so a failed list costs no further queries.
  if (!list) {
    if (!q.empty()) {
      log::printf("[mailbox] search list failed email={} q={} page={} err={}", email, q, page, list.error().message());
    } else {
      log::printf("[mailbox] label list failed email={} label={} page={} err={}", email, slug, page,
                  list.error().message());
    }
    return plainError(res, 500, "Failed to load messages: " + list.error().message());
  }
  auto rec = page_record(load_sidebar(email), slug);
  // Initialised by position, so the order has to match the fields of ListContent. Only Items is
  // moved out of the page; Total is still valid when it is read after that.
  ListContent content{std::move(list->Items), page, total_pages(list->Total), list->Total, slug, q, sort, email};
  const web::TemplateFuncs& f = templateFuncs();
  // Captures content by reference, which avoids copying the message list. The callback must
  // therefore run while this handler is active, as it does when renderAppShell below calls it.
  rec.FillContent = [&content, &f](ctemplate::TemplateDictionary& d) { fillMailboxContent(d, content, f); };
  pages::renderAppShell(res, req, "mailbox", &rec);
}

void MailboxHandler::MessageListFragment(http::Request& req, http::Response& res) {
  using namespace views_detail;
  const std::string email = auth::GetEmail(req);
  auto seg = segments(req);
  // A fragment request has no redirect for the short form of the path: fewer than two segments is
  // an error.
  if (seg.size() < 2) return plainError(res, 400, "Bad request");
  const std::string slug = seg[1].empty() ? "inbox" : seg[1];
  const std::string q = req.query().get("q");
  const int page = parsePage(req);
  const std::string sort = resolveListSort(req, email);
  auto list = load_list(email, slug, q, page, sort);
  if (!list) {
    if (!q.empty()) {
      log::printf("[mailbox] search fragment failed email={} q={} page={} err={}", email, q, page,
                  list.error().message());
    } else {
      log::printf("[mailbox] label fragment failed email={} label={} page={} err={}", email, slug, page,
                  list.error().message());
    }
    return plainError(res, 500, "Error: " + list.error().message());
  }
  ListContent content{std::move(list->Items), page, total_pages(list->Total), list->Total, slug, q, sort, email};
  ctemplate::TemplateDictionary dict("mailbox_content");
  fillMailboxContent(dict, content, templateFuncs());
  // Rendered to a string before the response is touched, so a template error can still answer with
  // a clean 500.
  auto html = renderContent("mailbox_content", dict);
  if (!html) return plainError(res, 500, "Template error");
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(std::move(*html));
}

namespace views_detail {

// Steps shared by the message page and fragment once the message is loaded:
// marks it read (database only), refetches the body when the rule says so,
// and loads attachments, invitation, labels and neighbours.
MessageContent load_message_view(MailboxHandler& h, const http::Request& req, const std::string& email,
                                 const std::string& slug, mail::Message&& m, MailboxHandler::ViewKind kind) {
  // The result owns everything the template needs, so the callers can render it after the loaded
  // message has been moved away.
  MessageContent c;
  c.Email = email;
  c.LabelSlug = slug;
  c.SearchQuery = req.query().get("q");
  // Anything other than "asc" counts as "desc". The value comes from the request alone, not from
  // the user's stored order.
  c.SortOrder = req.query().get("sort") == "asc" ? "asc" : "desc";
  if (!m.IsRead) {
    (void)mail::MarkMessageRead(email, m.ID, true);
    // Set whether or not the write succeeded, so the view shows the message as read.
    m.IsRead = true;
  }
  // Runs before the attachments are queried, so their list reflects the store as it is after a
  // refetch.
  h.applyBodyRefetch(m, email, kind);
  if (auto a = mail::GetAttachments(m.ID)) c.Attachments = std::move(*a);
  // The invitation source is optional; without one the view has no invitation and the lookup is
  // skipped.
  if (h.invites) {
    InviteSource* src = h.invites;
    const int64_t id = m.ID;
    // The callback holds copies of the account and id and does not refer to m, which is moved from
    // further down. A failed lookup leaves the invitation empty instead of failing the view.
    auto inv = h.gated().run<std::optional<mail::MessageInvite>>(
        "invitation lookup", [src, email, id]() -> Result<std::optional<mail::MessageInvite>> {
          return src->loadInvite(email, id, true);
        });
    if (inv) c.Invite = std::move(*inv);
  }
  if (auto labels = mail::GetMessageLabels(email, m.ID)) c.MessageLabels = std::move(*labels);
  auto [prev, next] = neighbours(email, c.SearchQuery, slug, m.ID);
  c.PrevID = prev;
  c.NextID = next;
  // Comes last because m.ID is needed by the lookups above.
  c.Message = std::move(m);
  return c;
}

}  // namespace views_detail

void MailboxHandler::MessageDetail(http::Request& req, http::Response& res) {
  using namespace views_detail;
  const std::string email = auth::GetEmail(req);
  auto seg = segments(req);
  if (seg.size() < 3) return plainError(res, 400, "Bad request");
  auto id = text::parse_int64(seg[2]);
  if (!id) return plainError(res, 400, "Invalid message ID");
  auto msg = mail::GetMessage(email, *id);
  // A storage error answers 500 and a missing message 404; the fragment handler answers 404 for
  // both.
  if (!msg) return plainError(res, 500, "Failed to load message: " + msg.error().message());
  if (!*msg) return plainError(res, 404, "Message not found");
  // Must come before load_sidebar: opening the message marks it read, and the unread counts are
  // queried after that so that they already include the change.
  auto content = load_message_view(*this, req, email, seg[1], std::move(**msg), ViewKind::Page);
  auto rec = page_record(load_sidebar(email), seg[1]);
  const web::TemplateFuncs& f = templateFuncs();
  // As in MailboxView, content is borrowed and has to outlive the render call below.
  rec.FillContent = [&content, &f](ctemplate::TemplateDictionary& d) { fillMessageContent(d, content, f); };
  pages::renderAppShell(res, req, "message", &rec);
}

void MailboxHandler::MessageDetailFragment(http::Request& req, http::Response& res) {
  using namespace views_detail;
  const std::string email = auth::GetEmail(req);
  auto seg = segments(req);
  if (seg.size() < 3) return plainError(res, 400, "Bad request");
  auto id = text::parse_int64(seg[2]);
  if (!id) return plainError(res, 400, "Invalid message ID");
  auto msg = mail::GetMessage(email, *id);
  if (!msg || !*msg) return plainError(res, 404, "Message not found");
  // ViewKind::Fragment is passed on to applyBodyRefetch, which receives the kind of view along
  // with the message.
  auto content = load_message_view(*this, req, email, seg[1], std::move(**msg), ViewKind::Fragment);
  ctemplate::TemplateDictionary dict("message_content");
  fillMessageContent(dict, content, templateFuncs());
  auto html = renderContent("message_content", dict);
  if (!html) {
    log::printf("[mailbox] MessageDetailFragment template error: {}", html.error().message());
    return plainError(res, 500, "Template error");
  }
  res.set_status(200);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_body(std::move(*html));
}

}  // namespace mq::mailweb
