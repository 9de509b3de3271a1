// The mail side of the web application: the message list of a label or a
// search (page or htmx fragment), the message view (page or fragment), a
// message as JSON, its raw headers, the JSON search, the new-messages poll,
// the four single-message actions and the attachment download.
//
// Lists, totals, counts, neighbours and search come from mail/lists.h (the
// poll from GetNewMessagesSince); the handler runs no SQL of its own. The
// actions change the database, queue the IMAP job and publish
// labels_changed under the effective account; opening a message marks it
// read in the database only.
//
// Mail server reads during a request (the body refetch of the views, the
// header fetch, the invitation probe) pass a gate of their own (at most 8 at
// once, none waiting) and are waited for at most `fetchLimit`; when the gate
// is full or the server is late, the view shows the stored copy at once
// (the header fetch answers its error object) and a late fetch finishes in
// the background, storing what it fetched.
//
// One handler is built with the route table and shared by every request;
// it keeps no per-request state. Every field must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/gate.h"
#include "config/config.h"
#include "core/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "http/http.h"
#include "mail/invites.h"
#include "mail/models.h"
#include "mailweb/gated.h"
#include "sync/body.h"

namespace mq::sse {
class Hub;
}
namespace mq::web {
class TemplateFuncs;
}

namespace mq::mailweb {

// Reads of a message source from the mail server. The default is the IMAP
// body and header fetch (sync/body.h); tests count or fail calls. Must be
// thread-safe.
class MailFetcher {
 public:
  virtual ~MailFetcher() = default;
  // Fetches, parses and stores the body; returns its two texts.
  virtual Result<sync::BodyTexts> Body(const std::string& email, const std::string& password,
                                       const config::Config& cfg, int64_t messageID) = 0;
  // The raw header block; stores nothing.
  virtual Result<std::string> Headers(const std::string& email, const std::string& password,
                                      const config::Config& cfg, int64_t messageID) = 0;
};
MailFetcher& ImapFetcher();

// The invitation of a viewed message (the invitation endpoints' loader);
// nullopt when the message carries none. May read the raw message from the
// mail server when `probeAllowed`. Must be thread-safe.
class InviteSource {
 public:
  virtual ~InviteSource() = default;
  virtual std::optional<mail::MessageInvite> loadInvite(const std::string& email, int64_t messageID,
                                                        bool probeAllowed) = 0;
};

// The gate of the views' mail server reads: 8 at once, none waiting.
auth::CheckGate& FetchGate();

// A stored HTML body shorter than this is suspect (refetched while the
// message has no parts).
inline constexpr size_t kSuspectHTMLBytes = 200;
inline constexpr int kPageSize = 50;

struct MailboxHandler {
  config::Config& cfg;
  InviteSource* invites = nullptr;         // absent: no invitation card
  MailFetcher* fetcher = nullptr;          // ImapFetcher() when null
  auth::CheckGate* gate = nullptr;         // FetchGate() when null
  TaskRunner* tasks = nullptr;             // auth::DefaultTaskRunner() when null
  sse::Hub* hub = nullptr;                 // sse::process_hub() when null
  const web::TemplateFuncs* funcs = nullptr;  // display zone and system clock when null
  std::chrono::milliseconds fetchLimit{std::chrono::seconds(10)};

  // Pages and fragments below /mailbox/ (the dispatcher picks one).
  void MailboxView(http::Request& req, http::Response& res);
  void MessageListFragment(http::Request& req, http::Response& res);
  void MessageDetail(http::Request& req, http::Response& res);
  void MessageDetailFragment(http::Request& req, http::Response& res);

  // JSON routes.
  void MessagesSince(http::Request& req, http::Response& res);
  void MessageJSON(http::Request& req, http::Response& res);
  void MessageHeaders(http::Request& req, http::Response& res);
  void SearchAPI(http::Request& req, http::Response& res);

  // POST-only actions (the route table answers other methods 405); each
  // requires the delegation permission "edit".
  void ToggleStar(http::Request& req, http::Response& res);
  void ArchiveMessage(http::Request& req, http::Response& res);
  void DeleteMessageHandler(http::Request& req, http::Response& res);
  void MarkRead(http::Request& req, http::Response& res);

  // /api/attachments/<id>[/...]: the owner, or a user holding "read" of the
  // owner (request context or stored delegation); every refusal is 404
  // "Attachment not found". Every answer carries
  // Content-Security-Policy: sandbox.
  void ServeAttachment(http::Request& req, http::Response& res);

  // Sort of the list page and fragment: an explicit `sort` wins ("asc" only
  // when exactly so), else the saved setting, else "desc".
  static std::string resolveListSort(const http::Request& req, const std::string& email);

  // (implementation helpers, public for the handler's own files)
  enum class ViewKind { Page, Fragment, JSON };
  void applyBodyRefetch(mail::Message& m, const std::string& email, ViewKind kind);
  const web::TemplateFuncs& templateFuncs() const;
  GatedRunner gated() const;
  sse::Hub& eventHub() const;
};

// One row of the new-messages poll: id, subject, fromAddress, fromName,
// internalDate (RFC 3339 to the second with offset, internal date else Date
// header, null for neither), isRead, isStarred, isArchived, hasAttachments,
// spamScore (number or null), isSpam, labels.
json::Value msgJSON(const mail::MessageListItem& m);

// Page number from the first `page` value: missing, malformed or below 1
// gives 1.
int parsePage(const http::Request& req);

}  // namespace mq::mailweb
