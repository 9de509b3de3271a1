// The bulk message actions and the mailbox-wide operations of the mail
// area: archive, trash, read state and labels of a list of messages; mark a
// whole label read, empty the trash, move all spam to the trash, trash one
// message, list every id of a view, the saved searches, and the count and
// purge of the seed mail of automated end-to-end runs.
//
// Every operation acts on the request's effective account. The changing
// routes require the delegation permission "edit" before anything else;
// they change the database at once, queue the matching IMAP job (a failed
// queueing is ignored, except by the purge where it is the failure) and
// publish labels_changed under the account. Labels added or removed in
// bulk stay in the database: no job.
//
// The bulk routes reach the handler through the route table's POST-only
// wrapper; the mailbox operations check the method themselves (405 with
// Allow). Error answers are the plain-text JSON error replies.
//
// Built once with the route table; thread-safe; keeps no request state.
#pragma once

#include "config/config.h"
#include "http/http.h"

namespace mq::mailweb {

// Body {"message_ids":[...],"is_read":b,"label_id":n}. 400 "Invalid
// request", "No message IDs provided", "label_id is required" (label
// routes), in that order; 500 "Failed to <action>: <cause>". Success bodies
// count every id sent, also other accounts' ids (which change nothing).
struct BulkHandler {
  config::Config& cfg;
  // {"archived":n,"success":true}; job "move_to_archive".
  void Archive(http::Request& req, http::Response& res);
  // {"deleted":n,"success":true}; job "move_to_trash".
  void Delete(http::Request& req, http::Response& res);
  // is_read absent or null means read. {"success":true,"updated":n}; job
  // "set_seen" with the state; event action "mark_read" either way.
  void MarkRead(http::Request& req, http::Response& res);
  // {"success":true,"updated":n}; no job.
  void AddLabel(http::Request& req, http::Response& res);
  void RemoveLabel(http::Request& req, http::Response& res);
};

struct MailboxOpsHandler {
  config::Config& cfg;
  // POST ?label=<slug, default inbox>&read=<"false" for unread>:
  // {"success":true}; database only; 500 "Failed: <cause>".
  void MarkAllRead(http::Request& req, http::Response& res);
  // POST: {"deleted":n,"success":true}; job "empty_trash" (no ids), also
  // for an empty trash. 500 "Failed to empty trash: <cause>".
  void EmptyTrash(http::Request& req, http::Response& res);
  // POST: {"moved":n,"success":true}; nothing queued or published without
  // spam. 500 "Failed to get spam messages: ..." / "Failed to move spam to
  // trash: ...".
  void MoveSpamToTrash(http::Request& req, http::Response& res);
  // POST ?id=n: 200 with an empty body. 400 "Invalid ID"; 500 "Failed to
  // delete: ...".
  void DeleteMessageWithIMAP(http::Request& req, http::Response& res);
  // ?label=<slug, default inbox>: {"ids":[...] or null,"total":n}. 500
  // "Failed: ...".
  void GetAllMessageIDs(http::Request& req, http::Response& res);
  // {"count":n}. 500 "Failed: ...".
  void E2ESeedCount(http::Request& req, http::Response& res);
  // POST: {"purged":n,"success":true}; job "purge_messages" with the ids
  // (the job removes them from the server and then the database). 500
  // "Failed: ..." / "Failed to queue purge: ...". No event.
  void PurgeE2ESeeds(http::Request& req, http::Response& res);
  // The account's searches by id, keys id, email, name, query; null when
  // none. 500 "Failed to load saved searches".
  void ListSavedSearches(http::Request& req, http::Response& res);
  // Body {"name","query"}: 201 {"id","name","query"}. 400 "Invalid request"
  // / "Name and query required"; 500 "Failed to create saved search: ...".
  void CreateSavedSearch(http::Request& req, http::Response& res);
  // DELETE or POST ?id=n (else 405, Allow "DELETE, POST"): {"success":true},
  // also when no row of the account matched. 400 "Invalid id"; 500 "Failed
  // to delete".
  void DeleteSavedSearch(http::Request& req, http::Response& res);
};

}  // namespace mq::mailweb
