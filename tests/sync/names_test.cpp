/*
 * Checks the functions that turn IMAP mailbox names into label slugs and sort the mailboxes into
 * kinds, through tables of names and expected results. The first table covers slugify alone, the
 * second asks for a mailbox's slug and its parent's slug together, and the third asks three yes/no
 * questions of one name. The tests need no database or server, and each failure prints the name
 * that caused it.
 */
#include "sync/names.h"

#include <gtest/gtest.h>

#include <string>

namespace mq::sync {
namespace {

TEST(MailboxNames, Slugify) {
  const std::pair<std::string, std::string> cases[] = {
      {"Projects/2024", "projects-2024"},
      {"A & B", "a--b"},        // three dashes: one pair made one, one left
      {"a    b", "a--b"},       // four dashes: two pairs
      {"[Gmail]/All Mail", "gmail-all-mail"},
      {"???", "folder"},
      {"", "folder"},
      {"Entwürfe", "entw-rfe"},  // a non-ASCII letter is one character
      {"Über", "ber"},
      {"\xC4\xB0stanbul", "istanbul"},  // dotted capital I lower-cases to i
      {"bad\xFF\xFEname", "bad-name"},   // each invalid byte one character
      {"  --Inbox--  ", "inbox"},
      {"MiXeD.Case_09", "mixed-case-09"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

// The parent is what stands before the last separator, so the dot in "Mr. Smith" yields the parent
// "mr". A separator in first place leaves no parent.
TEST(MailboxNames, SlugAndParentSlug) {
  const struct {
    const char* name;
    const char* slug;
    const char* parent;
  } cases[] = {
      {"INBOX", "inbox", ""},
      {"Sent Items", "sent", ""},
      {"Sent Messages", "sent", ""},
      {"Deleted", "trash", ""},
      {"Junk", "spam", ""},
      {"junk", "junk", ""},  // the table is matched exactly
      {"Projects/2024/Q1", "projects-2024-q1", "projects-2024"},
      {"INBOX.Receipts", "inbox-receipts", "inbox"},
      {"Trash/Old", "trash-old", "trash"},
      {"Mr. Smith", "mr-smith", "mr"},
      {"Archive", "archive", ""},
      {"/Leading", "leading", ""},
      {".hidden", "hidden", ""},
      {"a.b/c", "a-b-c", "a-b"},  // the last "/" wins over any "."
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailboxSlug(c.name), c.slug) << c.name;
    EXPECT_EQ(parentMailboxSlug(c.name), c.parent) << c.name;
  }
}

// Trash counts at the top level alone, so "INBOX/Trash" is ordinary mail. Filters skip "Trash"
// itself yet apply to "Trash/Old".
TEST(MailboxNames, TrashTreeSharedAndFilters) {
  const struct {
    const char* name;
    bool trash, shared, filters;
  } cases[] = {
      {"Trash", true, false, false},
      {"Deleted", true, false, false},
      {"Trash/Old", true, false, true},
      {"Deleted.2023", true, false, true},
      {"INBOX/Trash", false, false, true},
      {"[Gmail]/Trash", false, false, true},
      {"INBOX", false, false, true},
      {"Archive", false, false, true},
      {"Sent", false, false, false},
      {"Drafts", false, false, false},
      {"Spam", false, false, false},
      {"Shared/Team", false, true, true},
      {"shared/Team", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(underTrashMailbox(c.name), c.trash) << c.name;
    EXPECT_EQ(isSharedMailbox(c.name), c.shared) << c.name;
    EXPECT_EQ(filtersApplyToMailbox(c.name), c.filters) << c.name;
  }
}

}  // namespace
}  // namespace mq::sync
