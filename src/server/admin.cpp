/*
 * Serves the admin page with its JSON endpoints, and holds state shared across requests: cached
 * message counts, download attempts per address and running exports. Each handler checks the admin
 * flag before it reads or changes users. Page renders the user list without counts; UserCounts
 * delivers them separately through a cache in which one thread loads while others wait. Each of
 * the stateful classes guards its fields with its own mutex and is reached through an accessor
 * that returns one shared instance. The remaining functions work out addresses and build the
 * export notice mail.
 */
#include "server/admin.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "accounts/settings.h"
#include "accounts/users.h"
#include "pages/shell.h"
#include "auth/auth.h"
#include "core/json.h"
#include "db/db.h"
#include "core/text.h"
#include "core/zone.h"
#include "server/handlers.h"

namespace mq::server {

namespace admin_detail {

std::shared_ptr<Clock> clockOr(const std::shared_ptr<Clock>& c) { return c ? c : system_clock(); }

void adminForbidden(http::Response& res) { http::writeError(res, 403, "Admin access required"); }

}  // namespace admin_detail

// A prefix test, so deeper paths count as well: "/settings/notes/admin/users" leads back to
// "/settings/notes", and "/settings/admin" to "/settings".
std::string adminBackURL(std::string_view path) {
  static constexpr std::string_view kScopes[] = {"chat", "calendar", "notes", "contacts"};
  for (auto scope : kScopes) {
    std::string prefix = fmt::format("/settings/{}/admin", scope);
    if (path.starts_with(prefix)) return fmt::format("/settings/{}", scope);
  }
  return "/settings";
}

std::string clientIP(const http::Request& req) {
  const std::string& addr = req.remote_addr();
  // "[::1]:8080" and "[::1]" both give "::1". Without a closing bracket, or with anything but a
  // colon after it, the address comes back unchanged.
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  // One colon: host:port. None, or several (a bare IPv6 address): no port part.
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

Result<std::vector<AdminUser>> listAdminUsers() {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto rows = (*pool)->query("SELECT email, display_name, is_admin FROM users ORDER BY created_at ASC");
  if (!rows) return fail(rows.error());
  std::vector<AdminUser> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    AdminUser u;
    // Both columns are read as optionals so that NULL is accepted: it becomes an empty name and no
    // admin right. A row that cannot be scanned fails the whole list.
    std::optional<std::string> name;
    std::optional<bool> admin;
    if (auto st = row.scan(u.Email, name, admin); !st) return fail(st.error());
    u.Name = name.value_or("");
    u.IsAdmin = admin.value_or(false);
    out.push_back(std::move(u));
  }
  return out;
}

// ---- message counts ----

Result<std::map<std::string, int64_t>> MessageCountCache::get() {
  // Fresh counts are returned at once. Otherwise the first caller loads and later ones wait for
  // its result, so at most one load runs at a time.
  std::unique_lock lock(mu_);
  auto clock = admin_detail::clockOr(clock_);
  if (cached_ && clock->now().utc - fetched_.utc < kFresh) return *cached_;
  if (loading_) {
    // This copy ties the waiter to the load now running. The loading thread swaps in a new Wake
    // when it finishes, so a waiter that wakes late still sees its own `fired`; testing loading_
    // instead could catch it in the next load.
    auto wake = wake_;
    ++waiting_;
    cv_.wait(lock, [&] { return wake->fired; });
    --waiting_;
    // After a failed load a waiter still gets older counts if there are some, while the thread
    // that loaded gets the error.
    if (cached_) return *cached_;
    return fail("message counts unavailable");
  }
  loading_ = true;
  // Copied under the lock, because set_loader may replace the member while the load runs. The load
  // itself runs unlocked so that a slow query does not block the other methods; loading_ keeps a
  // second one from starting.
  Loader loader = loader_ ? loader_ : Loader(&accounts::GetUserMessageCounts);
  lock.unlock();
  auto counts = loader();
  lock.lock();
  loading_ = false;
  if (counts) {
    cached_ = *counts;
    // Dated after the load, so a slow query does not use up part of the fresh period.
    fetched_ = clock->now();
  }
  // `fired` is set under the lock and before the notification, so a waiter cannot miss it between
  // its test and its sleep.
  auto old = std::exchange(wake_, std::make_shared<Wake>());
  old->fired = true;
  cv_.notify_all();
  return counts;
}

void MessageCountCache::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  // The age of the counts was measured by the former clock and means nothing on the new one, so
  // the next get() loads again.
  cached_.reset();
}

void MessageCountCache::set_loader(Loader loader) {
  std::lock_guard lock(mu_);
  loader_ = std::move(loader);
  cached_.reset();
}

int MessageCountCache::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

MessageCountCache& messageCounts() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static MessageCountCache cache;
  return cache;
}

// ---- download attempts ----

bool DownloadAttemptLimiter::allow(const std::string& address) {
  // An admitted call is recorded at once, whatever its later outcome. A refused one is not, so
  // repeated refusals do not prolong the wait: the address is admitted again when enough recorded
  // times have aged out of the window.
  std::lock_guard lock(mu_);
  const Time now = admin_detail::clockOr(clock_)->now();
  auto fresh = [&](const Time& t) { return now.utc - t.utc < kWindow; };
  // At most once per window, addresses without a recent attempt are removed, which keeps the map
  // from growing with every address ever seen.
  if (now.utc - last_sweep_.utc >= kWindow) {
    std::erase_if(failures_, [&](const auto& kv) { return std::none_of(kv.second.begin(), kv.second.end(), fresh); });
    last_sweep_ = now;
  }
  // Creates an empty list for a new address. Taken after the sweep, which could otherwise erase
  // the entry this reference points to.
  auto& times = failures_[address];
  std::erase_if(times, [&](const Time& t) { return !fresh(t); });
  if (times.size() >= kMaxFailures) return false;
  times.push_back(now);
  return true;
}

void DownloadAttemptLimiter::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  failures_.clear();
  // Reset with the entries: if the new clock ran behind the old mark, the difference would stay
  // below the window and no sweep would happen.
  last_sweep_ = Time{};
}

size_t DownloadAttemptLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

DownloadAttemptLimiter& downloadAttemptLimiter() {
  static DownloadAttemptLimiter limiter;
  return limiter;
}

// ---- running exports ----

bool RunningExports::try_add(const std::string& email) {
  std::lock_guard lock(mu_);
  // Test and entry are one step under the lock, so of two threads starting an export for the same
  // mailbox just one gets true. That one must call remove at the end, or later attempts for the
  // mailbox stay refused.
  return emails_.insert(email).second;
}

void RunningExports::remove(const std::string& email) {
  std::lock_guard lock(mu_);
  emails_.erase(email);
}

bool RunningExports::contains(const std::string& email) const {
  std::lock_guard lock(mu_);
  return emails_.contains(email);
}

RunningExports& runningExports() {
  static RunningExports running;
  return running;
}

// ---- the notice mail ----

std::string exportExpiryText(const Time& expiry, const date::time_zone* zone) {
  using namespace std::chrono;
  Time local = in_zone(expiry, zone);
  // Adding the offset gives local wall-clock time as a plain count, from which day and time are
  // cut. At an offset of one hour, 23:30 UTC on March 5, 2024 becomes 00:30 on the 6th and prints
  // as "Mar 6, 2024 12:30 AM".
  auto secs = floor<seconds>(local.utc) + seconds(local.offset_seconds);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{secs - day};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int hour = static_cast<int>(tod.hours().count());
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {}, {} {}:{:02} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), h12,
                     tod.minutes().count(), hour < 12 ? "AM" : "PM");
}

std::string exportSizeText(int64_t bytes) {
  // Divides by 1024 * 1024: 1572864 bytes give "1.5 MB", and a few kilobytes show as "0.0 MB".
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

ExportNotice exportNotice(int64_t messages, std::string_view sizeText, std::string_view expiryText,
                          std::string_view link) {
  // Goes into both bodies as it stands, so its wording must stay free of characters that HTML
  // would need escaped.
  static constexpr std::string_view kClosing =
      "This file contains your messages, labels and folder structure. It can be used to seed a new MailQuill "
      "account.";
  ExportNotice n;
  n.Text = fmt::format(
      "Your mailbox export is ready.\n\nMessages: {}\nSize: {}\n\nDownload (valid until {}):\n{}\n\n{}\n"
      "\u2014 MailQuill",
      messages, sizeText, expiryText, link, kClosing);
  // The link is our origin and a hex token, the texts are ours: nothing here
  // needs escaping beyond the attribute quote, which none of them holds.
  n.HTML = fmt::format(
      "<div style=\"font-family:-apple-system,Segoe UI,Roboto,sans-serif;max-width:520px;margin:0 auto;"
      "padding:24px;color:#1f2937\">"
      "<h2 style=\"font-size:18px;margin:0 0 12px\">Your mailbox download is ready</h2>"
      "<p style=\"color:#4b5563\">Messages: <strong>{}</strong> &middot; Size: <strong>{}</strong></p>"
      "<p><a href=\"{}\" style=\"background:#2563eb;color:#ffffff;text-decoration:none;padding:10px 20px;"
      "border-radius:8px;font-weight:600;display:inline-block\">Download SQLite file</a></p>"
      "<p style=\"color:#6b7280;font-size:13px\">Link expires {}.</p>"
      "<p style=\"color:#6b7280;font-size:13px\">{}</p>"
      "</div>",
      messages, text::html_escape(sizeText), text::html_escape(link), text::html_escape(expiryText), kClosing);
  return n;
}

// ---- AdminHandler ----

void AdminHandler::Page(http::Request& req, http::Response& res) {
  const std::string back = adminBackURL(req.path());
  // Someone without the admin flag is sent to the matching settings page, whereas the JSON
  // endpoints answer 403.
  if (!auth::GetIsAdmin(req)) return http::redirect(req, res, back, 303);
  const std::string email = auth::GetEmail(req);
  auto users = listAdminUsers();
  json::Value rows = json::Value::array();
  if (users) {
    for (const auto& u : *users) {
      json::Value row = json::Value::object();
      row["email"] = u.Email;
      row["name"] = u.Name;
      row["isAdmin"] = u.IsAdmin;
      rows.push_back(std::move(row));
    }
  }
  std::string usersJSON;
  try {
    usersJSON = json::dump(rows);  // "<", ">" and "&" come out as \u escapes
  } catch (const std::exception&) {
    return http::writeError(res, 500, "failed to serialize users");
  }
  pages::PageRecord rec;
  // When the settings cannot be read or do not exist, rec keeps its defaults and the page is still
  // shown.
  if (auto settings = accounts::GetUserSettings(email); settings && *settings) {
    rec.DarkMode = (*settings)->DarkMode;
    rec.Settings = **settings;
  }
  // Captures by value, so the callback owns its strings and does not depend on when the renderer
  // runs it.
  rec.FillContent = [usersJSON, email, back](ctemplate::TemplateDictionary& dict) {
    dict.SetValue("USERS_JSON", usersJSON);
    dict.SetValue("SELF_EMAIL", email);
    dict.SetValue("BACK_URL", back);
  };
  pages::renderAppShell(res, req, "admin", &rec);
}

void AdminHandler::ToggleAdmin(http::Request& req, http::Response& res) {
  if (req.method() != "POST") return http::writeError(res, 405, "Method not allowed");
  if (!auth::GetIsAdmin(req)) return admin_detail::adminForbidden(res);
  std::string email = req.query().get("email");
  if (email.empty()) return http::writeError(res, 400, "Email required");
  // The caller has just been found to be an admin, so toggling oneself could only mean giving up
  // that right.
  if (email == auth::GetEmail(req)) return http::writeError(res, 400, "Cannot modify your own admin status");
  if (auto st = accounts::ToggleUserAdmin(email); !st) return http::writeError(res, 500, st.error().message());
  res.set_header("Content-Type", "application/json");
  res.set_status(200);
  res.set_body(R"({"success":true})");
}

void AdminHandler::UserCounts(http::Request& req, http::Response& res) {
  if (!auth::GetIsAdmin(req)) return admin_detail::adminForbidden(res);
  auto counts = messageCounts().get();
  if (!counts) return http::writeError(res, 500, counts.error().message());
  auto users = listAdminUsers();
  if (!users) return http::writeError(res, 500, users.error().message());
  json::Value out = json::Value::array();
  for (const auto& u : *users) {
    auto it = counts->find(u.Email);
    json::Value row = json::Value::object();
    row["email"] = u.Email;
    // The users are read now while the counts may come from the cache, so the two can differ: a
    // user without an entry gets 0, and an entry without a user is left out.
    row["msgCount"] = it == counts->end() ? int64_t{0} : it->second;
    out.push_back(std::move(row));
  }
  http::writeJSON(res, 200, out);
}

}  // namespace mq::server
