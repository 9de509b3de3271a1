// The mail filter endpoints (/api/filters...) and the "Message Filters"
// page of the mail area.
//
// Every operation works on the request's effective account; create,
// update, delete and the inbox run require the delegation permission
// "edit" before anything else. Error answers are the JSON error replies
// ({"error":"..."} as plain text).
//
// The two documents of a filter (conditions, actions) are taken from the
// request body as the exact bytes the client sent for them and stored so;
// answers write them back compacted with their keys in the order sent.
// Absent or null documents are refused on create and on a full update
// (400 "Invalid request"): the engine would read a stored null as an empty
// list, which matches every message.
//
// Built once with the route table; thread-safe; keeps no request state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace mq::mailweb {

// The byte span of the member `key` (matched exactly, else without regard
// to ASCII case; the last of duplicates) of the JSON object that starts
// `body` after white space; nullopt when the body does not begin with an
// object or the member is absent. The body must be valid JSON up to the
// object's end (check it with json::parse_first first).
std::optional<std::string_view> rawJSONMember(std::string_view body, std::string_view key);

struct FilterHandler {
  // The account's filters in the store's order (null when none). 500
  // "Failed to load filters".
  void List(http::Request& req, http::Response& res);
  // Body {"name","conditions","actions","is_active"}: 201
  // {"actions","conditions","id","is_active","name"}. 400 "Invalid request"
  // / "Name required"; 500 "Failed to create filter". is_active absent:
  // inactive.
  void Create(http::Request& req, http::Response& res);
  // ?id=N with the create body. is_active present and the name empty:
  // only the flag changes; otherwise everything is replaced (absent
  // is_active stores false, sort order 0). {"success":true}, also for an id
  // of another account (nothing changes). 400 "Invalid id" / "Invalid
  // request"; 500 "Failed to update filter".
  void Update(http::Request& req, http::Response& res);
  // ?id=N: {"success":true}. 400 "Invalid id"; 500 "Failed to delete filter".
  void Delete(http::Request& req, http::Response& res);
  // Runs the filters on every inbox message within the request:
  // {"matched":n,"processed":n,"success":true}; 500 "Failed to run filters:
  // <cause>".
  void RunOnInbox(http::Request& req, http::Response& res);
};

struct FiltersPageHandler {
  // The shell with "filters_content" (filters.js drives it).
  void Page(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
