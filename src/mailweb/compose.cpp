// The send and schedule endpoints and the compose request readers.
#include "mailweb/compose.h"

#include <fmt/format.h>

#include "accounts/users.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "delegation/guard.h"
#include "http/multipart.h"
#include "mail/contacts.h"
#include "mail/scheduled.h"
#include "sync/imap_ops.h"

namespace mq::mailweb {

namespace compose_detail {

// Reads a composed e-mail from a multipart form or a JSON body and either sends it at once or
// stores it for a later send. Both endpoints ask the delegation guard first, then fill a
// ComposeRequest, then split the recipient fields the same way. Helpers that are handed the
// response have answered the request themselves when they report failure, while those that return
// a Result leave the reply to their caller. In Send the mail goes out before the Sent copy and the
// contacts are made, so an early return on failure skips both.
constexpr std::string_view kUploadFailed = "attachment upload failed (max 64MB)";
constexpr std::string_view kTransportError =
    "attachment data did not arrive intact \xE2\x80\x94 please retry (transport error, not a size limit)";
constexpr std::string_view kBadTime = "Invalid schedule time format. Use ISO 8601.";

// The test is a prefix because the boundary parameter follows the type. It is case-sensitive, so
// "Multipart/Form-Data; boundary=x" is read as JSON instead.
bool is_multipart(const http::Request& req) { return req.header("Content-Type").starts_with("multipart/form-data"); }

// The declared body length for the log; -1 when unknown.
int64_t declared_length(const http::Request& req) {
  return text::parse_int64(req.header("Content-Length")).value_or(-1);
}

// The file name exactly as the client sent it (the form keeps the base name).
std::string sent_file_name(const http::FormFile& f) {
  // Used only for the "file too large" message, which shows the name from the part's own header.
  // Without that header, or without a filename in it, the form's base name is used.
  auto cd = f.headers.find("Content-Disposition");
  if (cd) {
    std::string name = http::parse_header_params(*cd).get("filename");
    if (!name.empty()) return name;
  }
  return f.filename;
}

// The text keys of a JSON compose body; a value that is neither text nor
// null makes the body unreadable.
bool read_json_request(const json::Value& v, ComposeRequest& out, bool withSchedule) {
  // A body of null counts as a request with all fields empty. Send then stops at "No recipients"
  // and Schedule at the time format error.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  struct Key {
    std::string_view name;
    std::string* field;
  };
  const Key keys[] = {{"to", &out.To},           {"cc", &out.Cc},     {"bcc", &out.Bcc},
                      {"subject", &out.Subject}, {"body", &out.Body}, {"html", &out.HTML},
                      {"schedule_at", &out.ScheduleAt}};
  for (const auto& k : keys) {
    // Skipped before the type check, so {"schedule_at":5} is ignored for Send but makes the body
    // unreadable for Schedule.
    if (k.name == "schedule_at" && !withSchedule) continue;
    const json::Value* f = json::find_ci(v, k.name);
    if (f == nullptr || f->is_null()) continue;
    // Fields read before the bad one are already stored in out, so a caller must drop out when
    // this returns false.
    if (!f->is_string()) return false;
    *k.field = f->get<std::string>();
  }
  return true;
}

json::Value success_reply() {
  json::Value v = json::Value::object();
  v["success"] = true;
  return v;
}

}  // namespace compose_detail

// The decision rests on the wording of the message. Rewording a limit error in the parser would
// turn its reply into the transport error and put it in the log.
bool isMaxSizeError(const Error& e) {
  const std::string& m = e.message();
  // Tested first, so a message that holds this text as well as one of the size phrases is not
  // taken for a size limit.
  if (m.find("closed body") != std::string::npos) return false;
  return m.find("message too large") != std::string::npos || m.find("field too large") != std::string::npos ||
         m.find("request body too large") != std::string::npos;
}

Result<ComposeRequest> parseComposeMultipart(http::Request& req) {
  namespace d = compose_detail;
  http::MultipartLimits limits;
  limits.memory_limit = kComposeMultipartMemory;
  // One text value, such as a long html field, may be as large as the whole in-memory allowance of
  // 64 MiB.
  limits.max_value = kComposeMultipartMemory;
  auto form = req.multipart(limits);
  if (!form) {
    if (isMaxSizeError(form.error())) return fail(std::string(d::kUploadFailed), ErrorKind::Invalid);
    log::printf("[compose] multipart parse failed (content-length {}): {}", d::declared_length(req),
                form.error().message());
    return fail(std::string(d::kTransportError), ErrorKind::Invalid);
  }
  const http::MultipartForm& f = **form;
  ComposeRequest out;
  for (const http::FormFile& file : f.all_files) {
    // Checked before the read, so an oversized file is refused without loading it. A file of
    // exactly 52428800 bytes (50 << 20) still passes. One refused file fails the whole request.
    if (file.size > kComposeMaxFile) {
      return fail("file too large (max 50MB): " + d::sent_file_name(file), ErrorKind::Invalid);
    }
    auto bytes = file.read();
    if (!bytes) return fail("failed to read attachment", ErrorKind::Invalid);
    smtp::Attachment a;
    a.Filename = file.filename;
    a.ContentType = file.content_type.empty() ? "application/octet-stream" : file.content_type;
    // Wraps the bytes in a callable, which Schedule later calls to get them back. The string is
    // moved, so bytes must not be used after this.
    a.Content = smtp::ContentOf(std::move(*bytes));
    out.Attachments.push_back(std::move(a));
  }
  out.To = f.value("to");
  out.Cc = f.value("cc");
  out.Bcc = f.value("bcc");
  out.Subject = f.value("subject");
  out.Body = f.value("body");
  out.HTML = f.value("html");
  // Filled for Send as well, which does not look at it; only Schedule parses the value.
  out.ScheduleAt = f.value("schedule_at");
  return out;
}

std::optional<ComposeRequest> parseComposeRequest(http::Request& req, http::Response& res) {
  namespace d = compose_detail;
  if (d::is_multipart(req)) {
    auto r = parseComposeMultipart(req);
    if (!r) {
      http::writeError(res, 400, r.error().message());
      return std::nullopt;
    }
    return std::move(*r);
  }
  auto body = http::readJSONBodyMax(req, res, kComposeMaxJSON);
  if (!body) {
    // For an oversized body the size-limited reader has already written the 413, so a second reply
    // here would replace or garble it.
    if (body.error().message() != http::kBodyTooLarge) http::writeError(res, 400, "invalid request");
    return std::nullopt;
  }
  ComposeRequest out;
  if (!d::read_json_request(*body, out, false)) {
    http::writeError(res, 400, "invalid request");
    return std::nullopt;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kCut = " \t\n\r";
  size_t b = s.find_first_not_of(kCut);
  // For an empty or all-blank string b is npos, and substr(npos) would throw. Otherwise " a@x "
  // gives b = 1 and e = 3, so three characters are kept. The result points into the argument and
  // must not outlive it.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kCut);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> splitAndTrim(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  size_t start = 0;
  // Running up to and including field.size() lets the text after a final comma form a piece too.
  // "a@x, ,b@x," has 10 characters and gives "a@x", a blank piece, "b@x" and, at start 10, an
  // empty piece; the two without text are dropped.
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    // With no comma left the piece runs to the end, and start then becomes size + 1, which ends
    // the loop.
    if (comma == std::string_view::npos) comma = field.size();
    std::string_view piece = trim(field.substr(start, comma - start));
    if (!piece.empty()) out.push_back(text::to_valid_utf8(piece));
    start = comma + 1;
  }
  return out;
}

// The date fills indexes 0 to 9, so the joining letter must be at index 10; the length test before
// it keeps that access in range. An empty string, as left by a missing schedule_at, fails there
// too.
Result<Time> parseScheduleTime(std::string_view s) {
  // RFC 3339 proper: the date and time joined by "T", never a blank.
  if (s.size() < 11 || s[10] != 'T') return fail(std::string(compose_detail::kBadTime), ErrorKind::Invalid);
  auto t = parse_rfc3339(s);
  if (!t) return fail(std::string(compose_detail::kBadTime), ErrorKind::Invalid);
  return *t;
}

void ComposeHandler::Send(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermSend)) return;
  auto creq = parseComposeRequest(req, res);
  if (!creq) return;
  const std::string email = auth::GetEmail(req);
  auto user = accounts::GetUser(email);
  // The outer test catches a failed lookup and the inner one a mailbox with no user; both give the
  // same reply.
  if (!user || !*user) return http::writeError(res, 500, "User not found");
  auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
  if (!password) return http::writeError(res, 500, "Failed to decrypt password");

  smtp::OutgoingMessage msg;
  msg.To = splitAndTrim(creq->To);
  // Only To counts, so a message with just Cc or Bcc is refused, as is a To field holding nothing
  // but commas and blanks.
  if (msg.To.empty()) return http::writeError(res, 400, "No recipients");
  msg.Cc = splitAndTrim(creq->Cc);
  msg.Bcc = splitAndTrim(creq->Bcc);
  msg.From = email;
  msg.Username = email;
  msg.Subject = creq->Subject;
  msg.BodyText = creq->Body;
  msg.BodyHTML = creq->HTML;
  msg.Attachments = std::move(creq->Attachments);
  msg.Password = *password;

  // The re-embedding step is called only when the HTML holds such a link. It runs after the
  // uploads were moved in, so inline parts come behind them.
  if (msg.BodyHTML.find("/api/attachments/") != std::string::npos) {
    ReembedResult quoted = reembedAttachmentImages(email, msg.BodyHTML);
    if (quoted.error) {
      // A partly rewritten body would mix inline parts and server links.
      log::printf("[compose] {}: reembed attachment images: {}", email, quoted.error->message());
    } else if (!quoted.parts.empty()) {
      msg.BodyHTML = std::move(quoted.html);
      for (auto& p : quoted.parts) msg.Attachments.push_back(std::move(p));
    }
  }

  // Past this call the mail has gone out. Nothing below turns the answer into an error, since that
  // would invite the user to send it twice.
  auto raw = sender.SendGetRaw(msg);
  if (!raw) return http::writeError(res, 500, "Failed to send: " + raw.error().message());

  // An empty raw message means there is nothing to file; the contacts are still saved and the
  // reply is still success.
  if (!raw->empty()) {
    ComposeSentAppender append = appendSent;
    if (!append) {
      append = [](const std::string& e, const std::string& p, const config::Config& c, const std::string& r) {
        return sync::AppendToSent(e, p, c, r);
      };
    }
    TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
    // The task gets only this pointer, not a copy, so the Config must stay alive until the task
    // has finished.
    const config::Config* c = &cfg;
    runner.spawn("append sent mail to Sent",
                 [append = std::move(append), email, pw = *password, c, r = std::move(*raw)](std::stop_token) {
                   if (auto st = append(email, pw, *c, r); !st) {
                     log::printf("[compose] {}: failed to append to Sent: {}", email, st.error().message());
                   }
                 });
  }

  for (const std::string& to : msg.To) {
    (void)mail::CreateContact(email, to, "", "", "", "");
  }
  http::writeJSON(res, 200, compose_detail::success_reply());
}

void ComposeHandler::Schedule(http::Request& req, http::Response& res) {
  namespace d = compose_detail;
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermSend)) return;
  ComposeRequest creq;
  // Stays empty for a JSON request. A multipart request stores the encoded list, even one without
  // entries.
  std::string attachments;
  if (d::is_multipart(req)) {
    auto r = parseComposeMultipart(req);
    if (!r) return http::writeError(res, 400, r.error().message());
    creq = std::move(*r);
    std::vector<mail::ScheduledAttachmentJSON> list;
    list.reserve(creq.Attachments.size());
    for (auto& a : creq.Attachments) {
      // An attachment without a content callable counts as an empty file instead of being called.
      auto bytes = a.Content ? a.Content() : Result<std::string>(std::string());
      if (!bytes) return http::writeError(res, 400, "Failed to read attachment");
      // Base64 lets the bytes travel inside JSON text; it grows them by a third, 3 bytes becoming
      // 4 characters.
      list.push_back({a.Filename, a.ContentType, crypto::base64_encode(*bytes)});
    }
    creq.Attachments.clear();
    attachments = mail::EncodeScheduledAttachments(list);
  } else {
    auto body = json::parse_first(req.body());
    if (!body || !d::read_json_request(*body, creq, true)) return http::writeError(res, 400, "Invalid request");
  }

  auto at = parseScheduleTime(creq.ScheduleAt);
  if (!at) return http::writeError(res, 400, at.error().message());
  const Time now = (clock ? clock : system_clock())->now();
  // A time equal to now is refused as well.
  if (!(*at > now)) return http::writeError(res, 400, "Schedule time must be in the future");

  auto to = splitAndTrim(creq.To);
  if (to.empty()) return http::writeError(res, 400, "No recipients");
  const std::string email = auth::GetEmail(req);
  // Unlike Send, no user is looked up and no password is decrypted here.
  auto id = mail::CreateScheduledEmail(email, to, splitAndTrim(creq.Cc), splitAndTrim(creq.Bcc), creq.Subject,
                                       creq.Body, creq.HTML, *at, attachments);
  if (!id) return http::writeError(res, 500, "Failed to schedule: " + id.error().message());

  json::Map out;
  out["success"] = true;
  out["id"] = *id;
  out["scheduled_at"] = rfc3339_seconds(*at);
  http::writeJSON(res, 200, out);
}

}  // namespace mq::mailweb
