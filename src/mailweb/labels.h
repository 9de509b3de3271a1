// The label endpoints of the mail area: the account's labels as JSON,
// creation, renaming, recolouring, re-parenting and deletion of user labels,
// the sidebar's label tree as an HTML fragment and the inbox read and unread
// totals.
//
// Every operation acts on the request's effective account. Create, Update
// and Delete require the delegation permission "edit" before anything else
// (the route table lets only POST reach them) and publish labels_changed
// under the account after a change that succeeded; a failure publishes
// nothing. Labels live only in the database: nothing goes to the mail
// server.
//
// Built once with the route table; thread-safe; keeps no request state.
#pragma once

#include "http/http.h"

namespace mq::sse {
class Hub;
}
namespace mq::pages {
class AppShell;
}

namespace mq::mailweb {

struct LabelHandler {
  sse::Hub* hub = nullptr;                 // sse::process_hub() when null
  const pages::AppShell* shell = nullptr;  // pages::DefaultShell() when null

  // {"labels":[...]}: the account's labels by sort order, then name.
  // 500 "Failed to load labels".
  void List(http::Request& req, http::Response& res);
  // Body {"name","color","parent_id"}: {"id":n,"success":true}. 400
  // "Invalid request" / "Name is required"; 500 "Failed to create label: ...".
  // An empty colour is "#6b7280"; a parent only when parent_id > 0.
  void Create(http::Request& req, http::Response& res);
  // Body {"id","name","color","parent_id"}: {"success":true}. 400 "Invalid
  // request" / "ID and name are required"; 500 "Failed to update label: ...".
  // Without parent_id > 0 the label moves to the top level. A system label
  // or another account's id changes nothing and still succeeds.
  void Update(http::Request& req, http::Response& res);
  // The id from the query, else from the body {"id"}: {"success":true}. 400
  // "Invalid label ID" for 0 or a non-number; 500 "Failed to delete label: ...".
  void Delete(http::Request& req, http::Response& res);
  // The label tree fragment with the "+ Create label" button; `current`
  // marks the viewed label. Always 200: a render error is logged.
  void SidebarTree(http::Request& req, http::Response& res);
  // {"total_read":n,"total_unread":n} of the inbox (not archived); a failed
  // count is 0.
  void Counts(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
