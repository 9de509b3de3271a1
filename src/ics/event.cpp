/*
 * Turns attendee lists into compact JSON text and reads them back. Writing builds one object per
 * attendee and leaves out an empty name, role or partstat; reading gives an absent member back as
 * an empty string, so leaving it out loses nothing.
 */
#include "ics/event.h"

namespace mq::ics {

void to_json(json::Value& j, const Attendee& a) {
  j = json::Value::object();
  j["email"] = a.Email;
  json::put_omitempty(j, "name", a.Name);
  json::put_omitempty(j, "role", a.Role);
  json::put_omitempty(j, "partstat", a.PartStat);
}

std::string AttendeesToJSON(const std::vector<Attendee>& list) {
  json::Value arr = json::Value::array();
  for (const auto& a : list) {
    json::Value j;
    to_json(j, a);
    arr.push_back(std::move(j));
  }
  return json::dump(arr);
}

Result<std::vector<Attendee>> AttendeesFromJSON(std::string_view text) {
  auto v = json::parse_first(text);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("attendees: not a JSON array", ErrorKind::Invalid);
  std::vector<Attendee> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One entry of another type fails the whole list: [{"email":"a"}, 5] is an error, not one
    // attendee.
    if (!item.is_object()) return fail("attendees: entry is not an object", ErrorKind::Invalid);
    Attendee a;
    a.Email = json::get_string(item, "email").value_or("");
    a.Name = json::get_string(item, "name").value_or("");
    a.Role = json::get_string(item, "role").value_or("");
    a.PartStat = json::get_string(item, "partstat").value_or("");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mq::ics
