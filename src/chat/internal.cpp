#include "chat/internal.h"

#include <optional>

#include "core/text.h"

namespace mq::chat::detail {

namespace {

template <class T>
Status col(const db::Row& row, size_t i, T& out) {
  if (i >= row.size()) return fail("sql: missing column index " + std::to_string(i));
  if (auto s = db::assign(row[i], out); !s) {
    std::string name = i < row.columns().size() ? row.columns()[i] : "";
    return fail(s.error().wrap("sql: Scan error on column index " + std::to_string(i) + ", name \"" + name + "\""));
  }
  return ok();
}

// NULL text reads "".
Status text_col(const db::Row& row, size_t i, std::string& out) {
  std::optional<std::string> v;
  if (auto s = col(row, i, v); !s) return s;
  out = v.value_or("");
  return ok();
}

// NULL ids read 0.
Status id_col(const db::Row& row, size_t i, int64_t& out) {
  std::optional<int64_t> v;
  if (auto s = col(row, i, v); !s) return s;
  out = v.value_or(0);
  return ok();
}

}  // namespace

Result<std::shared_ptr<db::Pool>> pool() { return db::open_pool(); }

Status scan_conversation(const db::Row& row, size_t f, ChatConversation& c) {
  Status s = col(row, f, c.ID);
  if (s) s = col(row, f + 1, c.Kind);
  if (s) s = text_col(row, f + 2, c.Name);
  if (s) s = text_col(row, f + 3, c.Slug);
  if (s) s = text_col(row, f + 4, c.Topic);
  if (s) s = col(row, f + 5, c.IsPrivate);
  if (s) s = col(row, f + 6, c.CreatedBy);
  if (s) {
    std::optional<Time> t;
    s = col(row, f + 7, t);
    c.CreatedAt = t.value_or(Time{});
  }
  return s;
}

Status scan_message(const db::Row& row, size_t f, ChatMessage& m) {
  Status s = col(row, f, m.ID);
  if (s) s = col(row, f + 1, m.ConversationID);
  if (s) s = col(row, f + 2, m.SenderEmail);
  if (s) s = col(row, f + 3, m.SenderKind);
  if (s) s = text_col(row, f + 4, m.BodyMD);
  if (s) s = text_col(row, f + 5, m.BodyHTML);
  if (s) s = id_col(row, f + 6, m.ThreadRootID);
  if (s) s = id_col(row, f + 7, m.ReplyToID);
  if (s) s = text_col(row, f + 8, m.FedOriginURL);
  if (s) s = text_col(row, f + 9, m.FedOriginSender);
  if (s) s = col(row, f + 10, m.EditedAt);
  if (s) s = col(row, f + 11, m.DeletedAt);
  if (s) {
    std::optional<Time> t;
    s = col(row, f + 12, t);
    m.CreatedAt = t.value_or(Time{});
  }
  return s;
}

bool same_address(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower(a) == text::to_lower(b);
}

}  // namespace mq::chat::detail
