// The address book: a paged, searchable list of an account's contacts with
// their labels, the completion list of the compose form, contact writes and
// contact labels with their links (tables contacts, contact_labels,
// contact_label_map).
//
// Every function takes the owner's address first and touches only that
// owner's rows (GetContactLabelsForContact, which serves GetContacts, takes a
// contact id alone); a missing row is no error. Search texts match as
// substrings in which %, _ and ! stand for themselves. Database errors come
// back unchanged: a second contact with the same address, or a second label
// with the same slug, for one owner gives the engine's unique-key error
// (db::is_unique_violation: "Duplicate" / "UNIQUE constraint failed").
// Process-wide pool, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace mq::mail {

// The colour a new contact label gets when the caller has none.
inline constexpr const char* kDefaultContactLabelColor = "#6366f1";

struct ContactLabel {
  int64_t ID = 0;
  std::string Email;  // the owner
  std::string Name;
  std::string Slug;
  std::string Color;
  int64_t ContactCount = 0;  // 0 when read as part of a contact
};
// {"id","email","name","slug","color","contact_count"}
void to_json(json::Value& j, const ContactLabel& l);

struct Contact {
  int64_t ID = 0;
  std::string Email;  // the owner
  std::string ContactEmail;
  std::string ContactName;
  std::string Company;
  std::string Phone;
  std::string Notes;
  bool IsUser = false;
  std::vector<ContactLabel> Labels;
};
// {"id","email","contact_email","contact_name","company","phone","notes",
// "is_user","labels" (left out when empty)}
void to_json(json::Value& j, const Contact& c);

struct ContactPage {
  std::vector<Contact> Contacts;
  int64_t Total = 0;  // every match of the search, not only this page
};

// Page `page` (from 1) of `pageSize` contacts ordered by name in the
// engine's text order (SQLite by character code, MariaDB/MySQL by the
// table's case-insensitive collation). A non-empty search keeps contacts
// whose address, name or company contains it. Each contact carries its
// labels (a failed label read leaves it without labels). A non-empty
// `labelSlug` that names one of the owner's contact labels keeps only the
// contacts carrying it; a slug of no such label filters nothing. A page
// whose offset would not fit in 64 bits lists nothing (Total still counts).
Result<ContactPage> GetContacts(const std::string& email, const std::string& search, int64_t page, int pageSize,
                                const std::string& labelSlug = {});
// At most `limit` contacts whose address or name contains `text` (all when
// it is empty), by name; labels are not read.
Result<std::vector<Contact>> GetContactAutocomplete(const std::string& email, const std::string& text, int limit);
// The owner's labels by name, each with its number of contacts.
Result<std::vector<ContactLabel>> GetContactLabels(const std::string& email);

// The owner's contact with that id, with its labels; nullopt when the owner
// has none with that id.
Result<std::optional<Contact>> GetContact(const std::string& email, int64_t id);

// Inserts a contact and returns its id.
Result<int64_t> CreateContact(const std::string& email, const std::string& contactEmail, const std::string& name,
                              const std::string& company, const std::string& phone, const std::string& notes);
// Replaces the five texts of the owner's contact.
Status UpdateContact(const std::string& email, int64_t id, const std::string& contactEmail, const std::string& name,
                     const std::string& company, const std::string& phone, const std::string& notes);
// Deletes the owner's contact with its label links.
Status DeleteContact(const std::string& email, int64_t id);

// Inserts a label and returns its id.
Result<int64_t> CreateContactLabel(const std::string& email, const std::string& name, const std::string& slug,
                                   const std::string& color);
// Deletes the owner's label; it goes from every contact.
Status DeleteContactLabel(const std::string& email, int64_t labelID);
// Links contact and label when both belong to the owner; an existing link
// stays one link.
Status AddLabelToContact(const std::string& email, int64_t contactID, int64_t labelID);
// Removes the link when the contact belongs to the owner.
Status RemoveLabelFromContact(const std::string& email, int64_t contactID, int64_t labelID);
// The labels linked to a contact, by name, ContactCount 0.
Result<std::vector<ContactLabel>> GetContactLabelsForContact(int64_t contactID);

}  // namespace mq::mail
