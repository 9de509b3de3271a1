// The calendar page: the shell around the calendar's toolbar, grid and
// dialogs, with the viewer's calendars and the events around the current
// month embedded for calendar.js.
#include <string>
#include <vector>

#include "accounts/labels.h"
#include "accounts/settings.h"
#include "auth/auth.h"
#include "calendar/data.h"
#include "core/log.h"
#include "core/zone.h"
#include "pages/shell.h"
#include "server/handlers.h"
#include "web/funcs.h"

namespace mq::server {

namespace calendar_page_detail {

// The list as a JSON array, null when empty (as the events endpoint answers).
template <class T>
json::Value calendarListJSON(const std::vector<T>& items) {
  if (items.empty()) return json::Value(nullptr);
  json::Value a = json::Value::array();
  for (const auto& it : items) {
    json::Value j;
    calendar::to_json(j, it);
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace calendar_page_detail

void CalendarHandler::Page(http::Request& req, http::Response& res) {
  using calendar_page_detail::calendarListJSON;
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return http::redirect(req, res, "/login", 303);

  std::vector<calendar::Calendar> calendars;
  if (auto c = calendar::GetCalendars(email)) {
    calendars = std::move(*c);
  } else {
    log::printf("[calendar] GetCalendars failed for {}: {}", email, c.error().message());
  }

  pages::PageRecord rec;
  if (auto s = accounts::GetUserSettings(email); s && s->has_value()) {
    rec.DarkMode = (*s)->DarkMode;
    rec.Settings = std::move(**s);
  }

  std::vector<calendar::CalendarEvent> events;
  const calendar::Window w = calendar::pageWindow(now(), machine_zone());
  if (w.start && w.end) {
    if (auto e = calendar::GetCalendarEvents(email, *w.start, *w.end)) events = std::move(*e);
  }

  if (auto labels = accounts::GetLabels(email)) rec.Labels = std::move(*labels);

  // Our JSON writer escapes <, > and &, so the globals go into the script
  // unescaped; nothing else on the page does.
  std::string calendars_json = web::TemplateFuncs::jsonEncode(calendarListJSON(calendars)).text;
  std::string events_json = web::TemplateFuncs::jsonEncode(calendarListJSON(events)).text;
  std::string email_json = web::TemplateFuncs::jsonStr(email).text;
  rec.FillContent = [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("CALENDARS_JSON", calendars_json);
    d.SetValue("EVENTS_JSON", events_json);
    d.SetValue("EMAIL_JSON", email_json);
  };
  pages::renderAppShell(res, req, "calendar", &rec);
}

}  // namespace mq::server
