// Helpers shared by the mail data sources. Not part of the module's API.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db.h"
#include "mail/models.h"

namespace mq::mail::detail {

// The process-wide pool, or "sql: database is closed".
Result<std::shared_ptr<db::Pool>> pool();

// Runs one statement on the pool; only success or the error is kept.
Status exec(std::string_view sql, const db::Args& args);

// Ids bound per statement by exec_sliced: below SQLite's default limit of
// 32,766 host parameters and MariaDB's 65,535, with room for the other
// arguments.
inline constexpr size_t kIdSlice = 10000;
// The slice size exec_sliced uses: kIdSlice; tests lower it so that one call
// spans several slices (0 counts as 1).
std::atomic<size_t>& id_slice();

// Runs `sql` once per slice of id_slice() ids; `{ids}` in the text becomes the
// slice's placeholder list, bound after `lead` and before `tail`. An empty
// list runs nothing. Stops at the first failing slice (earlier slices stay
// done unless the executor is a transaction the caller rolls back).
Status exec_sliced(db::Executor& ex, std::string_view sql, const db::Args& lead, const std::vector<int64_t>& ids,
                   const db::Args& tail = {});

// "?,?,?" for n ids.
std::string placeholders(size_t n);
// Appends every id to args.
void append_ids(db::Args& args, const std::vector<int64_t>& ids);

// NULL for "", else the text.
db::Value null_if_empty(const std::string& s);

// The id of the owner's label with that slug (accounts::GetLabelBySlug);
// nullopt when there is none.
Result<std::optional<int64_t>> label_id_by_slug(std::string_view email, std::string_view slug);

// The list columns of a message joined to its flags row (aliases m and mf),
// in the order read_list_item expects.
extern const char* const kListColumns;
// Reads the columns of kListColumns starting at column 0.
Status read_list_item(const db::Row& row, MessageListItem& out);

// Up to this many rows a filtered view over the messages (starred) is read
// from its flags rows and sorted; a longer one by walking the messages in
// time order (SQLite mail layout). Tests lower it to run both forms.
std::atomic<int64_t>& flags_driven_limit();

// ORDER BY text for message time then id; "asc" gives ascending, anything
// else descending.
std::string order_by(std::string_view direction);

// Labels of the listed messages in one query (the caller passes a non-empty
// list); the map holds only messages that have labels.
Result<std::map<int64_t, std::vector<models::Label>>> labels_of(db::Executor& ex, std::string_view email,
                                                                const std::vector<int64_t>& ids);

// Attaches labels (error returned) and, when `with_spam`, spam fields
// (errors ignored) to the items.
Status decorate(db::Executor& ex, std::string_view email, std::vector<MessageListItem>& items, bool with_spam,
                bool ignore_label_error);

}  // namespace mq::mail::detail
