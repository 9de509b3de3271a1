/*
 * Finds the meeting invitation of one message by trying ever more costly sources in order: the
 * stored row, the calendar part already stored, then the raw message. A hit at a later step is
 * written as the row and read back, so the caller gets the database's view of it. Parse trouble on
 * the way is logged and treated as no result, while a failed row read, fetch or final row write is
 * returned as an error, which lets a caller tell "no invitation" from "could not find out".
 */
#include "invites/extract.h"

#include <gmime/gmime.h>

#include "core/log.h"
#include "core/text.h"
#include "ics/calendar.h"
#include "mail/attachments.h"
#include "mime/gmime.h"
#include "sync/body.h"
#include "sync/mime.h"

namespace mq::invites {

namespace extract_detail {

// The row as it reads back after a write; a failing read is none.
std::optional<mail::MessageInvite> read_back(const std::string& email, int64_t messageID) {
  auto row = mail::GetInviteForMessage(email, messageID);
  if (!row) return std::nullopt;
  return std::move(*row);
}

}  // namespace extract_detail

RawFetch ImapRawFetch() {
  return [](const std::string& email, const std::string& password, const config::Config& cfg,
            int64_t messageID) -> Result<std::string> {
    auto raw = sync::DumpMessageRaw(email, password, cfg, messageID);
    if (!raw) return fail(raw.error());
    return std::move(raw->Source);
  };
}

// Takes the first matching part and stops. `found` is kept apart from `text`, so an empty calendar
// part still counts as found and goes on to the parser.
ExtractedCalendar extractCalendarPart(std::string_view raw) {
  ExtractedCalendar out;
  sync::ParsedBody body = sync::parseEmailBody(raw);
  for (auto& f : body.Files) {
    if (text::equal_fold(f.ContentType, "text/calendar")) {
      out.text = std::move(f.Data);
      out.found = true;
      break;
    }
  }
  return out;
}

std::string calendarMethodOf(std::string_view contentType) {
  const std::string v(text::trim(contentType));
  // A NUL would end the C string early and the parser would judge only what stands before it, so
  // such a value yields an empty method.
  if (v.empty() || v.find('\0') != std::string::npos) return {};
  mime::ensure_gmime();
  GMimeContentType* ct = g_mime_content_type_parse(nullptr, v.c_str());
  if (ct == nullptr) return {};
  std::string method;
  if (const char* m = g_mime_content_type_get_parameter(ct, "method")) method = text::to_upper(text::trim(m));
  g_object_unref(ct);
  return method;
}

Result<std::optional<mail::MessageInvite>> EnsureMessageInvite(const std::string& email, const std::string& password,
                                                               const config::Config* cfg, int64_t messageID,
                                                               bool fetchAllowed, const RawFetch& fetch) {
  using extract_detail::read_back;
  auto stored = mail::GetInviteForMessage(email, messageID);
  if (!stored) return fail("GetInviteForMessage: " + stored.error().message(), stored.error().kind());
  if (*stored) return std::move(*stored);

  auto part = mail::GetCalendarAttachmentForMessage(email, messageID);
  if (!part) {
    log::printf("[invite] {}: GetCalendarAttachmentForMessage msg {}: {}", email, messageID, part.error().message());
  } else if (!part->Text.empty()) {
    auto ev = ics::ParseCalendar(part->Text, "");
    if (!ev) {
      log::printf("[invite] {}: parse stored calendar msg {}: {}", email, messageID, ev.error().message());
    } else if (auto st = mail::UpsertInviteForMessage(email, messageID, *ev); !st) {
      log::printf("[invite] {}: upsert from stored attachment msg {}: {}", email, messageID, st.error().message());
    } else {
      return read_back(email, messageID);
    }
  }

  // The empty result is a success, so a caller cannot tell from it alone whether a fetch was
  // skipped or found nothing.
  if (!fetchAllowed || password.empty() || cfg == nullptr) return std::optional<mail::MessageInvite>{};
  // Either branch gives a temporary, whose life this const reference extends to the end of the
  // function.
  const RawFetch& get = fetch ? fetch : ImapRawFetch();
  auto raw = get(email, password, *cfg, messageID);
  if (!raw) return fail("DumpMessageRaw: " + raw.error().message(), raw.error().kind());

  ExtractedCalendar cal = extractCalendarPart(*raw);
  if (!cal.found) return std::optional<mail::MessageInvite>{};
  auto ev = ics::ParseCalendar(cal.text, cal.methodHint);
  if (!ev) {
    log::printf("[invite] {}: parse calendar msg {}: {}", email, messageID, ev.error().message());
    return std::optional<mail::MessageInvite>{};
  }
  // A failed attachment write is only logged, since the parsed event is at hand and the row below
  // can still be written.
  if (auto id = mail::InsertAttachment(email, messageID, "invite.ics", "text/calendar", "METHOD:" + ev->Method,
                                       cal.text);
      !id) {
    log::printf("[invite] {}: store ics attachment msg {}: {}", email, messageID, id.error().message());
  }
  if (auto st = mail::UpsertInviteForMessage(email, messageID, *ev); !st) {
    return fail("upsert invite: " + st.error().message(), st.error().kind());
  }
  return read_back(email, messageID);
}

}  // namespace mq::invites
