// Header texts cut to the VARCHAR column that stores them on MariaDB/MySQL.
//
// A strict-mode MariaDB/MySQL server refuses a text longer than its VARCHAR
// column ("Data too long"), which would lose the whole row; hostile or broken
// mail carries such headers. Before such a text is bound, pass it through
// FitVarchar with its column: on MariaDB/MySQL it is cut to the column's
// length in characters, at a UTF-8 character boundary, and one line is
// logged naming the column (never the text). SQLite has no such limit and
// keeps every text whole. A look-up by a stored text (Message-ID, say) must
// use the same cut, without the log line, so that it finds the stored row.
//
// Pure functions apart from reading the process-wide engine name and logging;
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mq::db {

// A VARCHAR column of the MariaDB/MySQL schema and its length in characters.
struct VarcharColumn {
  std::string_view name;  // "table.column", for the log line
  size_t chars;
};

// The header-derived columns (lengths as in the MariaDB/MySQL schema text).
inline constexpr VarcharColumn kMessagesMessageID{"messages.message_id", 512};
inline constexpr VarcharColumn kMessagesThreadID{"messages.thread_id", 512};
inline constexpr VarcharColumn kMessagesInReplyTo{"messages.in_reply_to", 512};
inline constexpr VarcharColumn kMessagesFromAddress{"messages.from_address", 512};
inline constexpr VarcharColumn kMessagesFromName{"messages.from_name", 255};
inline constexpr VarcharColumn kMessagesReplyTo{"messages.reply_to", 512};
inline constexpr VarcharColumn kAttachmentsFilename{"attachments.filename", 512};
inline constexpr VarcharColumn kAttachmentsContentType{"attachments.content_type", 255};
inline constexpr VarcharColumn kAttachmentsContentID{"attachments.content_id", 255};
inline constexpr VarcharColumn kInlineImagesContentID{"message_inline_images.content_id", 255};
// The texts of a stored meeting invitation.
inline constexpr VarcharColumn kInvitesMethod{"message_invites.method", 16};
inline constexpr VarcharColumn kInvitesUID{"message_invites.uid", 512};
inline constexpr VarcharColumn kInvitesRecurrenceID{"message_invites.recurrence_id", 64};
inline constexpr VarcharColumn kInvitesSummary{"message_invites.summary", 512};
inline constexpr VarcharColumn kInvitesLocation{"message_invites.location", 512};
inline constexpr VarcharColumn kInvitesOrganizerName{"message_invites.organizer_name", 255};
inline constexpr VarcharColumn kInvitesRRule{"message_invites.rrule", 512};
inline constexpr VarcharColumn kInvitesStatus{"message_invites.status", 32};
// The key an invitation's calendar copy carries (calendar_events.recurrence_rule).
inline constexpr VarcharColumn kCalendarEventsRecurrenceRule{"calendar_events.recurrence_rule", 512};

// The longest prefix of `s` with at most `max_chars` UTF-8 characters. A lead
// byte and its continuation bytes count as one character; a stray
// continuation byte counts as one of its own. Never splits a character.
std::string_view Utf8Prefix(std::string_view s, size_t max_chars);

// On MariaDB/MySQL (engine name not "sqlite"): `value` cut to the column's
// length, logging "[db] <table.column>: value of N characters cut to M" when
// it was cut. On SQLite: `value` unchanged.
std::string FitVarchar(std::string value, const VarcharColumn& column);
// The same cut without a log line, for look-ups of a stored value.
std::string FitVarcharQuiet(std::string value, const VarcharColumn& column);

}  // namespace mq::db
