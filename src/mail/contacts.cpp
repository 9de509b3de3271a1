/*
 * Turns address-book calls into SQL statements on the shared pool and maps the rows back into
 * Contact and ContactLabel. Contact reads go through read_contacts; GetContacts and GetContact
 * then fetch the labels in a second step with labels_of and attach them by contact id. Updates and
 * deletes carry the owner's address in the statement itself, so another owner's id matches no row
 * and nothing changes. The statements of one call share no transaction, so a total, its page and
 * the labels can reflect slightly different moments.
 */
#include "mail/contacts.h"

#include <algorithm>
#include <limits>
#include <map>

#include "mail/internal.h"
#include "search/search.h"

namespace mq::mail {
namespace {

// The order is a contract with read_contact, which scans by position: a column added or moved here
// must be added or moved there too.
constexpr const char* kContactColumns = "id, email, contact_email, contact_name, company, phone, notes, is_user";

// The last five columns may be NULL, so they are scanned into optionals first; NULL becomes an
// empty text or false, and callers can't tell it from a stored empty value.
Status read_contact(const db::Row& row, Contact& c) {
  std::optional<std::string> name, company, phone, notes;
  std::optional<bool> is_user;
  if (auto s = row.scan(c.ID, c.Email, c.ContactEmail, name, company, phone, notes, is_user); !s) return s;
  c.ContactName = name.value_or("");
  c.Company = company.value_or("");
  c.Phone = phone.value_or("");
  c.Notes = notes.value_or("");
  c.IsUser = is_user.value_or(false);
  return ok();
}

// Shared by the list, completion and single-contact reads. The SQL must select kContactColumns; a
// failure midway discards the contacts gathered so far and returns the error alone.
Result<std::vector<Contact>> read_contacts(db::Executor& ex, const std::string& sql, const db::Args& args) {
  std::vector<Contact> out;
  auto st = ex.each(sql, args, [&](const db::Row& row) -> Status {
    Contact c;
    if (auto s = read_contact(row, c); !s) return s;
    out.push_back(std::move(c));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// Fills a label from the first five columns of a row. Both callers select a sixth column, the
// contact id or the link count, and read it themselves, so the label columns must stay in front.
Status read_label(const db::Row& row, ContactLabel& l) {
  std::optional<std::string> color;
  if (auto s = row.scan(l.ID, l.Email, l.Name, l.Slug, color); !s) return s;
  l.Color = color.value_or("");
  return ok();
}

// Contact ids bound per statement: below every engine's placeholder limit.
constexpr size_t kContactIdSlice = 10000;

// The labels of the listed contacts, each contact's by name; contacts
// without labels have no entry.
Result<std::map<int64_t, std::vector<ContactLabel>>> labels_of(db::Executor& ex, const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<ContactLabel>> out;
  // One statement per slice: 25000 ids give slices of 10000, 10000 and 5000. With no ids the loop
  // doesn't run, so no statement with an empty IN list is ever built. Ids should be distinct,
  // since one repeated in two slices would get its labels twice.
  for (size_t from = 0; from < ids.size(); from += kContactIdSlice) {
    const size_t n = std::min(kContactIdSlice, ids.size() - from);
    db::Args args;
    args.reserve(n);
    for (size_t i = from; i < from + n; ++i) args.emplace_back(ids[i]);
    auto st = ex.each(
        "SELECT cl.id, cl.email, cl.name, cl.slug, cl.color, m.contact_id FROM contact_labels cl "
        "JOIN contact_label_map m ON m.label_id = cl.id WHERE m.contact_id IN (" +
            detail::placeholders(n) + ") ORDER BY cl.name",
        args, [&](const db::Row& row) -> Status {
          ContactLabel l;
          if (auto s = read_label(row, l); !s) return s;
          int64_t contact = 0;
          if (auto s = db::assign(row[5], contact); !s) return s;
          // Rows of different contacts arrive interleaved in label-name order; appending keeps
          // that order within each contact. A contact's links all fall in one slice, so slicing
          // doesn't disturb it.
          out[contact].push_back(std::move(l));
          return ok();
        });
    if (!st) return fail(st.error());
  }
  return out;
}

}  // namespace

void to_json(json::Value& j, const ContactLabel& l) {
  j = json::Value::object();
  j["id"] = l.ID;
  j["email"] = l.Email;
  j["name"] = l.Name;
  j["slug"] = l.Slug;
  j["color"] = l.Color;
  j["contact_count"] = l.ContactCount;
}

void to_json(json::Value& j, const Contact& c) {
  j = json::Value::object();
  j["id"] = c.ID;
  j["email"] = c.Email;
  j["contact_email"] = c.ContactEmail;
  j["contact_name"] = c.ContactName;
  j["company"] = c.Company;
  j["phone"] = c.Phone;
  j["notes"] = c.Notes;
  j["is_user"] = c.IsUser;
  // The key is absent rather than an empty array, so readers of the JSON must allow for a missing
  // "labels".
  if (!c.Labels.empty()) {
    json::Value labels = json::Value::array();
    for (const auto& l : c.Labels) {
      json::Value lj;
      to_json(lj, l);
      labels.push_back(std::move(lj));
    }
    j["labels"] = std::move(labels);
  }
}

// Builds one WHERE text and one argument list, uses them for the count, then again with limit and
// offset for the page. Each condition must append its arguments at the same moment as its
// placeholders. A search plus a label with id 7 binds the owner, the pattern three times, 7, then
// page size and offset.
Result<ContactPage> GetContacts(const std::string& email, const std::string& search, int64_t page, int pageSize,
                                const std::string& labelSlug) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::string where = "email = ?";
  db::Args args{email};
  if (!search.empty()) {
    where += " AND (contact_email LIKE ? ESCAPE '!' OR contact_name LIKE ? ESCAPE '!' OR company LIKE ? ESCAPE '!')";
    // The LIKE clauses name '!' as the escape character, so the pattern must be escaped with that
    // same character. The one pattern is bound once for each of the three columns.
    std::string pattern = search::ContainsPattern(search);
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  if (!labelSlug.empty()) {
    // Only a slug of one of the owner's labels narrows the list.
    auto label = (*p)->query("SELECT id FROM contact_labels WHERE email = ? AND slug = ?", {email, labelSlug});
    if (!label) return fail(label.error());
    // The slug was looked up together with the owner's address, so the id bound here belongs to
    // one of the owner's labels. An empty result leaves the WHERE text as it was.
    if (!label->rows.empty()) {
      where += " AND id IN (SELECT contact_id FROM contact_label_map WHERE label_id = ?)";
      args.emplace_back(label->rows.front().int64(0));
    }
  }
  ContactPage out;
  // Counted before the page checks below, so an out-of-range page still reports the total.
  auto total = (*p)->query_row("SELECT COUNT(*) FROM contacts WHERE " + where, args);
  if (!total) return fail(total.error());
  if (auto s = total->scan(out.Total); !s) return fail(s.error());

  if (page < 1) page = 1;
  // The size test comes first because it also guards the division. Dividing the maximum instead of
  // multiplying the page detects an overflow without causing one. With size 50, page 3 passes and
  // gives offset 100.
  if (pageSize < 1 || page - 1 > std::numeric_limits<int64_t>::max() / pageSize) return out;
  db::Args page_args = args;
  page_args.emplace_back(pageSize);
  page_args.emplace_back(int64_t(pageSize) * (page - 1));
  auto contacts = read_contacts(
      **p, std::string("SELECT ") + kContactColumns + " FROM contacts WHERE " + where +
               " ORDER BY contact_name LIMIT ? OFFSET ?",
      page_args);
  if (!contacts) return fail(contacts.error());
  out.Contacts = std::move(*contacts);
  // Collecting the ids lets the whole page's labels be read together instead of with one query per
  // contact.
  std::vector<int64_t> ids;
  ids.reserve(out.Contacts.size());
  for (const auto& c : out.Contacts) ids.push_back(c.ID);
  // A failed label read is dropped on purpose here, while a failed count or contact read ends the
  // call with its error.
  if (auto labels = labels_of(**p, ids)) {
    for (auto& c : out.Contacts)
      if (auto it = labels->find(c.ID); it != labels->end()) c.Labels = std::move(it->second);
  }
  return out;
}

// Unlike the search in GetContacts, the company is not matched, so the pattern is bound twice. The
// limit goes to the engine as given.
Result<std::vector<Contact>> GetContactAutocomplete(const std::string& email, const std::string& text, int limit) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::string pattern = search::ContainsPattern(text);
  return read_contacts(**p,
                       std::string("SELECT ") + kContactColumns +
                           " FROM contacts WHERE email = ? AND (contact_email LIKE ? ESCAPE '!' OR "
                           "contact_name LIKE ? ESCAPE '!') ORDER BY contact_name LIMIT ?",
                       {email, pattern, pattern, limit});
}

// The LEFT JOIN keeps labels that no contact carries. Such a label yields one row with a NULL
// m.id, which COUNT(m.id) counts as 0, where COUNT(*) would say 1.
Result<std::vector<ContactLabel>> GetContactLabels(const std::string& email) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  std::vector<ContactLabel> out;
  auto st = (*p)->each(
      "SELECT cl.id, cl.email, cl.name, cl.slug, cl.color, COUNT(m.id) FROM contact_labels cl "
      "LEFT JOIN contact_label_map m ON m.label_id = cl.id WHERE cl.email = ? "
      "GROUP BY cl.id, cl.email, cl.name, cl.slug, cl.color ORDER BY cl.name",
      {email}, [&](const db::Row& row) -> Status {
        ContactLabel l;
        if (auto s = read_label(row, l); !s) return s;
        l.ContactCount = row.int64(5);
        out.push_back(std::move(l));
        return ok();
      });
  if (!st) return fail(st.error());
  return out;
}

// Ownership is settled by the contact query before labels_of runs, which matters because labels_of
// has no owner condition of its own. A failed label read still returns the contact, without
// labels.
Result<std::optional<Contact>> GetContact(const std::string& email, int64_t id) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto found = read_contacts(**p, std::string("SELECT ") + kContactColumns + " FROM contacts WHERE id = ? AND email = ?",
                             {id, email});
  if (!found) return fail(found.error());
  if (found->empty()) return std::optional<Contact>{};
  Contact c = std::move(found->front());
  if (auto labels = labels_of(**p, {c.ID})) {
    if (auto it = labels->find(c.ID); it != labels->end()) c.Labels = std::move(it->second);
  }
  return std::optional<Contact>(std::move(c));
}

// is_user is not among the inserted columns, so its value is left to the table. The new id comes
// from the insert result, without a second query.
Result<int64_t> CreateContact(const std::string& email, const std::string& contactEmail, const std::string& name,
                              const std::string& company, const std::string& phone, const std::string& notes) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO contacts (email, contact_email, contact_name, company, phone, notes) VALUES (?, ?, ?, ?, ?, ?)",
      {email, contactEmail, name, company, phone, notes});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

// All five texts are written each time, so a caller changing one field must pass the current
// values of the others; an empty string overwrites what was stored. is_user is untouched.
Status UpdateContact(const std::string& email, int64_t id, const std::string& contactEmail, const std::string& name,
                     const std::string& company, const std::string& phone, const std::string& notes) {
  return detail::exec(
      "UPDATE contacts SET contact_email = ?, contact_name = ?, company = ?, phone = ?, notes = ? "
      "WHERE id = ? AND email = ?",
      {contactEmail, name, company, phone, notes, id, email});
}

Status DeleteContact(const std::string& email, int64_t id) {
  return detail::exec("DELETE FROM contacts WHERE id = ? AND email = ?", {id, email});
}

Result<int64_t> CreateContactLabel(const std::string& email, const std::string& name, const std::string& slug,
                                   const std::string& color) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("INSERT INTO contact_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                      {email, name, slug, color});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status DeleteContactLabel(const std::string& email, int64_t labelID) {
  return detail::exec("DELETE FROM contact_labels WHERE id = ? AND email = ?", {labelID, email});
}

// The SELECT yields a row only when contact and label both belong to the owner; otherwise nothing
// is inserted and no error arises. The arguments follow the placeholders, so the label id and the
// owner for the join come before the contact id.
Status AddLabelToContact(const std::string& email, int64_t contactID, int64_t labelID) {
  return detail::exec(
      "INSERT IGNORE INTO contact_label_map (contact_id, label_id) SELECT c.id, l.id FROM contacts c "
      "JOIN contact_labels l ON l.id = ? AND l.email = ? WHERE c.id = ? AND c.email = ?",
      {labelID, email, contactID, email});
}

// The contact id is bound twice: once for the link, once for the ownership subquery, which is
// empty for another owner's contact and so deletes nothing.
Status RemoveLabelFromContact(const std::string& email, int64_t contactID, int64_t labelID) {
  return detail::exec(
      "DELETE FROM contact_label_map WHERE contact_id = ? AND label_id = ? "
      "AND contact_id IN (SELECT id FROM contacts WHERE id = ? AND email = ?)",
      {contactID, labelID, contactID, email});
}

Result<std::vector<ContactLabel>> GetContactLabelsForContact(int64_t contactID) {
  auto p = detail::pool();
  if (!p) return fail(p.error());
  auto labels = labels_of(**p, {contactID});
  if (!labels) return fail(labels.error());
  // The list is moved out of the local map, which is discarded on return. A contact without labels
  // has no map entry and falls through to the empty list.
  if (auto it = labels->find(contactID); it != labels->end()) return std::move(it->second);
  return std::vector<ContactLabel>{};
}

}  // namespace mq::mail
