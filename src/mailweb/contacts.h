// The address book endpoints: the contacts page (whole page or its htmx
// fragment) with its contact-label sidebar, the compose form's address
// completion, and JSON endpoints that create, read, change and delete
// contacts and contact labels and put labels on contacts.
//
// Every operation acts on the request's effective account. The writes
// (Create, Update, Delete, CreateLabel, DeleteLabel, AddLabel, RemoveLabel)
// first require the delegation permission "edit"; the reads stay open to
// every delegate. No operation publishes a live event and none is limited
// to a method. Error answers are {"error": ...} with a plain-text content
// type: 400 for unreadable input, 409 for a duplicate address or label slug,
// 500 with the database's error text otherwise.
//
// Built once with the route table; thread-safe; keeps no request state.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace mq::pages {
class AppShell;
}

namespace mq::mailweb {

// The slug of a contact label: the name trimmed and lower-cased, spaces and
// underscores turned into "-", every other character but 0-9 and a-z (a
// hyphen included) dropped; "label" when nothing is left.
std::string contactSlugify(std::string_view name);

struct ContactsHandler {
  const pages::AppShell* shell = nullptr;  // pages::DefaultShell() when null

  // Query q, page (1 when missing, malformed or below 1) and label (a slug
  // of one of the account's contact labels narrows the list; another slug
  // lists all). 50 a page by name. HX-Request "true": the content template
  // alone. 500 "Failed to load contacts" / "Failed to render contacts".
  void Page(http::Request& req, http::Response& res);
  // Query q: up to 10 contacts whose address or name contains it; [] for an
  // empty q or a failed query.
  void Autocomplete(http::Request& req, http::Response& res);
  // Query id: the account's contact as JSON. 400 "Invalid ID", 404 "Contact
  // not found".
  void Get(http::Request& req, http::Response& res);
  // The contact-label sidebar fragment (query label marks the current one).
  void SidebarFragment(http::Request& req, http::Response& res);
  // Body {contact_email, contact_name, company, phone, notes}:
  // {"id","success"}. 400 "Invalid request" / "Email required", 409
  // "Contact already exists".
  void Create(http::Request& req, http::Response& res);
  // Body {id, and the five texts}: all five replaced, empty ones included;
  // an id of no contact of the account changes nothing.
  void Update(http::Request& req, http::Response& res);
  // Query id. 400 "Invalid ID".
  void Delete(http::Request& req, http::Response& res);
  // Body {name, color}: {"id","success"}. 400 "Invalid request" / "Name
  // required", 409 "Label already exists"; an empty colour is "#6366f1".
  void CreateLabel(http::Request& req, http::Response& res);
  // Query id. 400 "Invalid ID".
  void DeleteLabel(http::Request& req, http::Response& res);
  // Body {contact_id, label_id}: the link when both are the account's (one
  // link however often it is added) / the link removed.
  void AddLabel(http::Request& req, http::Response& res);
  void RemoveLabel(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
