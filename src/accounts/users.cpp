/*
 * Runs the SQL for account rows, sync positions and message counts, one function per query or
 * change. Work starts by taking the pool from detail::pool(); the first failing step ends the call
 * and hands its error up. Reads turn rows into models through scan_user, user_int or a scan in
 * place, while writes share exec_status. Nothing is kept here between calls: values that
 * concurrent callers might change together are computed inside the SQL text rather than read,
 * altered and written back.
 */
#include "accounts/users.h"

#include "accounts/internal.h"
#include "accounts/sessions.h"

namespace mq::accounts {
namespace {

// The column order is a contract with scan_user, which reads by position: add or move a column in
// both places. Callers append their own WHERE or ORDER BY, starting with a space.
constexpr const char* kUserColumns =
    "SELECT email, display_name, encrypted_password, is_admin, last_sync_uid, backfill_complete, pwd_epoch, "
    "created_at, updated_at FROM users";

// Reads the nine user columns; NULL in a nullable column gives the zero value.
Result<models::User> scan_user(const db::Row& row) {
  models::User u;
  // NULL needs somewhere to land, so these columns are read into optionals first. The address and
  // the password epoch are scanned straight into the model and have no such fallback.
  std::optional<std::string> name, password;
  std::optional<bool> admin, backfill;
  std::optional<int64_t> uid;
  std::optional<Time> created, updated;
  if (auto s = row.scan(u.Email, name, password, admin, uid, backfill, u.PwdEpoch, created, updated); !s)
    return std::unexpected(s.error());
  u.DisplayName = name.value_or("");
  u.EncryptedPassword = password.value_or("");
  u.IsAdmin = admin.value_or(false);
  u.LastSyncUID = uid.value_or(0);
  u.BackfillComplete = backfill.value_or(false);
  u.CreatedAt = created.value_or(Time{});
  u.UpdatedAt = updated.value_or(Time{});
  return u;
}

// One integer column of the user's row; 0 when there is no row or it is NULL.
Result<int64_t> user_int(std::string_view column_query, std::string_view email) {
  // Expects a query with one placeholder, bound to the address, and one selected column.
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  auto rows = (*p)->query(column_query, {email});
  if (!rows) return std::unexpected(rows.error());
  // Must come before front(), which has no defined result on an empty vector.
  if (rows->empty()) return int64_t{0};
  std::optional<int64_t> v;
  if (auto s = rows->rows.front().scan(v); !s) return std::unexpected(s.error());
  return v.value_or(0);
}

// Runs a write and drops its result, including how many rows it touched. That is why an UPDATE for
// an unknown address counts as success in the functions built on this.
Status exec_status(std::string_view sql, const db::Args& args) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  if (auto r = (*p)->exec(sql, args); !r) return std::unexpected(r.error());
  return ok();
}

}  // namespace

Result<std::optional<models::User>> GetUser(std::string_view email) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  auto rows = (*p)->query(std::string(kUserColumns) + " WHERE email = ?", {email});
  if (!rows) return std::unexpected(rows.error());
  // A missing user is an empty optional inside a successful result, so callers have two things to
  // test: the result for errors, then the optional for presence.
  if (rows->empty()) return std::optional<models::User>{};
  auto u = scan_user(rows->rows.front());
  if (!u) return std::unexpected(u.error());
  return std::optional<models::User>(std::move(*u));
}

Result<std::vector<models::User>> GetAllUsers() {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  auto rows = (*p)->query(std::string(kUserColumns) + " ORDER BY created_at ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<models::User> out;
  // The whole result set is already in memory, so its size is known and the vector grows only
  // once.
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto u = scan_user(row);
    if (!u) return std::unexpected(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

Status CreateUser(std::string_view email, std::string_view displayName, std::string_view encryptedPassword,
                  bool isAdmin) {
  // Both limits are tested before the pool is touched. A value of exactly kMaxNameChars passes;
  // one character more is refused.
  if (detail::char_count(email) > detail::kMaxNameChars)
    return fail("create user: address longer than 255 characters", ErrorKind::Invalid);
  if (detail::char_count(displayName) > detail::kMaxNameChars)
    return fail("create user: display name longer than 255 characters", ErrorKind::Invalid);
  return exec_status("INSERT INTO users (email, display_name, encrypted_password, is_admin) VALUES (?, ?, ?, ?)",
                     {email, displayName, encryptedPassword, isAdmin});
}

Result<bool> CreateUserFirstIsAdmin(std::string_view email, std::string_view displayName,
                                    std::string_view encryptedPassword) {
  if (detail::char_count(email) > detail::kMaxNameChars)
    return fail("create user: address longer than 255 characters", ErrorKind::Invalid);
  if (detail::char_count(displayName) > detail::kMaxNameChars)
    return fail("create user: display name longer than 255 characters", ErrorKind::Invalid);
  // The SELECT supplies the row to insert, so only three values are bound and the fourth column is
  // computed. On an empty table EXISTS is false and the flag becomes 1; with one user or more it
  // becomes 0.
  auto st = exec_status(
      "INSERT INTO users (email, display_name, encrypted_password, is_admin) "
      "SELECT ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM users) THEN 0 ELSE 1 END",
      {email, displayName, encryptedPassword});
  if (!st) return fail(st.error());
  // The insert does not report which flag the CASE chose, so the row is read back. If this read
  // fails, the caller gets an error although the user has been created.
  auto user = GetUser(email);
  if (!user) return fail(user.error());
  // A row that vanished between the insert and the read gives false.
  return user->has_value() && (*user)->IsAdmin;
}

Result<std::map<std::string, int64_t>> GetUserMessageCounts() {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  auto rows = (*p)->query("SELECT email, COUNT(*) FROM messages GROUP BY email");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> out;
  for (const auto& row : *rows) {
    std::string email;
    int64_t n = 0;
    if (auto s = row.scan(email, n); !s) return std::unexpected(s.error());
    // GROUP BY yields one row per address, so no entry is overwritten.
    out[email] = n;
  }
  return out;
}

Status UpdateUserPassword(std::string_view email, std::string_view encryptedPassword) {
  // The epoch is raised by the same UPDATE that stores the password, so no reader sees the new
  // password with the old epoch. Placeholders are bound in text order: password first, then
  // address.
  auto st = exec_status(
      "UPDATE users SET encrypted_password = ?, pwd_epoch = pwd_epoch + 1, updated_at = NOW() WHERE email = ?",
      {encryptedPassword, email});
  // Sessions are left alone when the password could not be stored.
  if (!st) return st;
  // Runs after the password is in place, so the call reports success whatever becomes of the
  // revocation.
  RevokeAllSessions(email);
  return ok();
}

// A new user also starts at epoch 0, so this value alone does not tell a missing user from one
// whose password was never changed.
Result<int64_t> PasswordEpoch(std::string_view email) {
  return user_int("SELECT pwd_epoch FROM users WHERE email = ?", email);
}

Status ToggleUserAdmin(std::string_view email) {
  // The flip is relative to the stored value, so two calls cancel each other out. A caller that
  // wants a given state must look at the row first.
  return exec_status("UPDATE users SET is_admin = NOT is_admin WHERE email = ?", {email});
}

Status UpdateUserSyncUID(std::string_view email, int64_t uid) {
  // GREATEST lets late or out-of-order reports do no harm: with 120 stored, reporting 90 leaves
  // 120 and reporting 150 stores 150.
  return exec_status("UPDATE users SET last_sync_uid = GREATEST(last_sync_uid, ?) WHERE email = ?", {uid, email});
}

Result<int64_t> GetLastSyncUID(std::string_view email) {
  return user_int("SELECT last_sync_uid FROM users WHERE email = ?", email);
}

Result<std::vector<models::MailboxCount>> GetMailboxMessageCounts(std::string_view email) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  // Rows that are no longer current are filtered out before grouping, so a folder with only such
  // rows is absent instead of showing 0.
  auto rows = (*p)->query(
      "SELECT mailbox, COUNT(*) FROM message_mailboxes WHERE email = ? AND is_current = 1 "
      "GROUP BY mailbox ORDER BY mailbox ASC",
      {email});
  if (!rows) return std::unexpected(rows.error());
  std::vector<models::MailboxCount> out;
  for (const auto& row : *rows) {
    models::MailboxCount c;
    if (auto s = row.scan(c.Mailbox, c.Count); !s) return std::unexpected(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<models::LabelCount>> GetLabelCounts(std::string_view email) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  // The LEFT JOIN keeps a label without links as one row whose ml.id is NULL. COUNT(ml.id) skips
  // NULL and gives 0 there, where COUNT(*) would give 1. Grouping by l.id keeps labels apart even
  // if their names are equal.
  auto rows = (*p)->query(
      "SELECT l.slug, l.name, COUNT(ml.id) FROM labels l "
      "LEFT JOIN message_labels ml ON ml.label_id = l.id "
      "WHERE l.email = ? GROUP BY l.id, l.slug, l.name, l.sort_order "
      "ORDER BY l.sort_order, l.name",
      {email});
  if (!rows) return std::unexpected(rows.error());
  std::vector<models::LabelCount> out;
  for (const auto& row : *rows) {
    models::LabelCount c;
    if (auto s = row.scan(c.Slug, c.Name, c.Count); !s) return std::unexpected(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

Status GetMailboxMappings(std::string_view email, const MappingBatchFn& fn) {
  auto p = detail::pool();
  if (!p) return std::unexpected(p.error());
  std::vector<models::MailboxMapping> batch;
  // clear() keeps the capacity, so this one allocation serves all the batches.
  batch.reserve(kMappingBatchSize);
  // Sorting by message and then row id puts a message's mappings next to each other, but a batch
  // boundary may still fall between them. A consumer that groups by message must carry its last
  // group over to the next batch.
  auto st = (*p)->each(
      "SELECT message_id, mailbox, uid, is_current FROM message_mailboxes WHERE email = ? "
      "ORDER BY message_id, id",
      {email}, [&](const db::Row& row) -> Status {
        models::MailboxMapping m;
        std::optional<bool> current;
        if (auto s = row.scan(m.MessageID, m.Mailbox, m.UID, current); !s) return s;
        m.Current = current.value_or(false);
        batch.push_back(std::move(m));
        // Returning ok() here asks for the next row; the batch goes out only once it is full.
        if (batch.size() < kMappingBatchSize) return ok();
        auto r = fn(batch);
        // Emptied before the result is looked at, so the next row starts a new batch. An error
        // from `fn` is returned from the callback and reaches the check of `st` below.
        batch.clear();
        return r;
      });
  // After a failure the partly filled batch is dropped, not delivered.
  if (!st) return st;
  if (batch.empty()) return ok();
  // Delivers the remainder once the walk is over. 2500 rows give calls with 1000, 1000 and 500;
  // exactly 2000 rows give two calls, and the test above prevents a third with an empty batch.
  return fn(batch);
}

}  // namespace mq::accounts
