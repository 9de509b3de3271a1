// How IMAP folder names map to labels: the system folder table, the slug of
// a folder, its parent's slug, the trash tree, shared folders and where the
// user's filters run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mq::sync {

// The system label slug of a folder name ("INBOX", "Sent", "Sent Items",
// "Junk", ...), matched exactly; nullopt for every other name.
std::optional<std::string> systemMailboxSlug(std::string_view mailbox);

// A non-empty slug of a..z, 0..9 and dashes: lower-cased, every other
// character one dash, each pair of dashes made one in a single pass, dashes
// trimmed; "folder" when nothing is left. "Projects/2024" -> "projects-2024".
std::string slugify(std::string_view name);

// The table's slug for a system folder, otherwise slugify(name).
std::string mailboxSlug(std::string_view mailbox);

// The slug of the folder's parent (the text before the last "/", or before
// the last "." when there is no "/"); "" when there is no parent.
std::string parentMailboxSlug(std::string_view mailbox);

// Folders under a shared prefix ("Shared/") are never synchronised.
bool isSharedMailbox(std::string_view mailbox);

// "Trash", "Deleted" and folders directly below one of them ("Trash/Old",
// "Deleted.2023").
bool underTrashMailbox(std::string_view mailbox);

// Whether the user's filters run on new messages of the folder: not for
// the sent, spam, drafts and trash folders.
bool filtersApplyToMailbox(std::string_view mailbox);

}  // namespace mq::sync
