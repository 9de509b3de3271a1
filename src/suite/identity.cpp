/*
 * Maps the five apps to their fixed texts and back. IdentityOf indexes a static table by enum
 * value, and Key reads the slug from it. In the other direction, FromExeName cuts a path down to a
 * bare name and hands it to ParseApp, which also takes typed text; a refusal there becomes mail.
 */
#include "suite/identity.h"

#include <array>
#include <cstdint>

#include "core/text.h"

#ifndef MQ_SINGLE_ID_PREFIX
#define MQ_SINGLE_ID_PREFIX "com.orvane.mailquill"
#endif

namespace mq::suite {

namespace identity_detail {

Identity make_identity(App app, std::string name, std::string short_name, std::string slug, std::string route) {
  // Built before slug is moved into the record below, since a moved-from slug could no longer
  // supply the suffix.
  std::string single = std::string(MQ_SINGLE_ID_PREFIX) + "." + slug;
  return Identity{app, std::move(name), std::move(short_name), std::move(slug), std::move(route), std::move(single)};
}

const std::array<Identity, 5>& table() {
  // Rows must keep the order of the App enumerators, because IdentityOf uses the enum value as
  // index: App::Notes is 2 and must find the third row.
  static const std::array<Identity, 5> t = {
      make_identity(App::Mail, "MailQuill", "Mail", "mail", "/mailbox/me/inbox"),
      make_identity(App::Calendar, "CalendarQuill", "Calendar", "calendar", "/calendar"),
      make_identity(App::Notes, "NoteQuill", "Notes", "notes", "/notes"),
      make_identity(App::Contacts, "ContactQuill", "Contacts", "contacts", "/contacts"),
      make_identity(App::Chat, "ChatQuill", "Chat", "chat", "/chat"),
  };
  return t;
}

// Trims white space of every kind (as the user may have typed it) at both ends.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = text::space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // end moves only past characters that are not white space, so inner gaps survive: for " a b "
  // begin is 1 and end is 4, which leaves "a b".
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    size_t n = text::space_at(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    uint32_t cp = 0;
    size_t len = text::decode_utf8(s, i, &cp);
    // A decoded length of 0 still advances one byte, so the loop ends on malformed text too.
    i += len == 0 ? 1 : len;
    end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace identity_detail

std::string_view Key(App app) { return IdentityOf(app).Slug; }

const Identity& IdentityOf(App app) { return identity_detail::table()[static_cast<size_t>(app)]; }

std::string_view SingleIDPrefix() { return MQ_SINGLE_ID_PREFIX; }

Result<App> ParseApp(std::string_view input) {
  std::string s = text::utf8_lower(identity_detail::trim_unicode(input));
  // "ChatQuill" becomes "chat"; "quill" alone becomes empty and therefore mail.
  if (s.ends_with("quill")) s.resize(s.size() - 5);
  if (s.empty() || s == "mail") return App::Mail;
  if (s == "calendar") return App::Calendar;
  if (s == "note" || s == "notes") return App::Notes;
  if (s == "contact" || s == "contacts") return App::Contacts;
  if (s == "chat") return App::Chat;
  return fail("unknown app " + text::quote(input) + " (want mail|calendar|notes|contacts|chat)", ErrorKind::Invalid);
}

App FromExeName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string name = text::utf8_lower(base);
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  auto app = ParseApp(name);
  return app ? *app : App::Mail;
}

}  // namespace mq::suite
