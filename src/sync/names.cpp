/*
 * Folder names go in and label slugs come out, by plain string work with no stored state.
 * mailboxSlug tries the exact table first and falls back to slugify, so a listed folder keeps its
 * fixed slug. The parent, trash and filter functions all build on mailboxSlug, so a new table row
 * changes their answers too; shared folders are told by prefix alone.
 */
#include "sync/names.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace mq::sync {

namespace {

// Matching is case sensitive: "Junk" gives "spam" here, while "junk" misses and slugify makes it
// "junk".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSystemMailboxSlugs = {{
    {"INBOX", "inbox"},
    {"Sent", "sent"},
    {"Sent Messages", "sent"},
    {"Sent Items", "sent"},
    {"Drafts", "drafts"},
    {"Trash", "trash"},
    {"Deleted", "trash"},
    {"Spam", "spam"},
    {"Junk", "spam"},
}};

constexpr std::array<std::string_view, 1> kSharedMailboxPrefixes = {"Shared/"};

// Length of the UTF-8 sequence at s[i] and its code point; an invalid byte
// is one character (code point 0xFFFD).
std::pair<size_t, char32_t> next_char(std::string_view s, size_t i) {
  uint32_t cp = 0;
  if (size_t n = text::decode_utf8(s, i, &cp)) return {n, cp};
  return {1, 0xFFFD};
}

}  // namespace

std::optional<std::string> systemMailboxSlug(std::string_view mailbox) {
  for (const auto& [name, slug] : kSystemMailboxSlugs)
    if (name == mailbox) return std::string(slug);
  return std::nullopt;
}

std::string slugify(std::string_view name) {
  std::string dashed;
  dashed.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [len, cp] = next_char(name, i);
    i += len;
    // Lower-casing: ASCII capitals, and the two non-ASCII letters whose
    // lower case is an ASCII letter (dotted capital I, Kelvin sign).
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    else if (cp == 0x130) cp = 'i';
    else if (cp == 0x212A) cp = 'k';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) dashed += static_cast<char>(cp);
    else dashed += '-';
  }
  // Each non-overlapping "--" becomes "-" in one left-to-right pass.
  std::string out;
  out.reserve(dashed.size());
  for (size_t i = 0; i < dashed.size(); ++i) {
    out += dashed[i];
    // Skipping the second dash only halves longer runs: "a---b" becomes "a--b".
    if (dashed[i] == '-' && i + 1 < dashed.size() && dashed[i + 1] == '-') ++i;
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "folder";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string mailboxSlug(std::string_view mailbox) {
  if (auto s = systemMailboxSlug(mailbox)) return *s;
  return slugify(mailbox);
}

std::string parentMailboxSlug(std::string_view mailbox) {
  size_t sep = mailbox.rfind('/');
  if (sep == std::string_view::npos) sep = mailbox.rfind('.');
  // A separator at position 0 leaves no text for a parent: "/Work" gives "", while "INBOX.Work"
  // gives "inbox".
  if (sep == std::string_view::npos || sep == 0) return "";
  return mailboxSlug(mailbox.substr(0, sep));
}

bool isSharedMailbox(std::string_view mailbox) {
  for (auto p : kSharedMailboxPrefixes)
    if (mailbox.starts_with(p)) return true;
  return false;
}

bool underTrashMailbox(std::string_view mailbox) {
  if (mailboxSlug(mailbox) == "trash") return true;
  // The first separator is used, where parentMailboxSlug takes the last, so "Trash/2023/May" is
  // tested as "Trash" and counts at any depth.
  size_t sep = mailbox.find('/');
  if (sep == std::string_view::npos || sep == 0) sep = mailbox.find('.');
  if (sep == std::string_view::npos || sep == 0) return false;
  return mailboxSlug(mailbox.substr(0, sep)) == "trash";
}

bool filtersApplyToMailbox(std::string_view mailbox) {
  // Comparing slugs covers the aliases: "Junk" arrives here as "spam" and "Sent Items" as "sent".
  std::string slug = mailboxSlug(mailbox);
  return slug != "sent" && slug != "spam" && slug != "drafts" && slug != "trash";
}

}  // namespace mq::sync
