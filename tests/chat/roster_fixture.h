// The fixture of the channel and bot administration tests: the whole
// application on both engines with three users signed in against Dovecot
// (the first an administrator) and their live event streams read from
// /api/events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "db/db.h"
#include "http/client.h"
#include "server/live_app.h"
#include "sse/hub.h"
#include "support/services.h"

namespace mq::chat::testing {

struct StreamEvent {
  std::string type;
  json::Value data;
};

// One user's live event stream, opened as the page's event source opens it.
class UserStream {
 public:
  UserStream(uint16_t port, const std::string& token) : conn_(port, 40000) {
    conn_.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nCookie: authToken=" +
               token + "\r\n\r\n");
    auto head = conn_.read_head();
    EXPECT_TRUE(head && head->status == 200);
  }

  // The events up to the next one of type `stop` (left out); what came
  // before, in order. Empty with a failure when the stream ends first.
  std::vector<StreamEvent> until(const std::string& stop) {
    std::vector<StreamEvent> out;
    while (true) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        const std::string frame = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        StreamEvent e;
        std::string data;
        size_t at = 0;
        while (at <= frame.size()) {
          size_t nl = frame.find('\n', at);
          if (nl == std::string::npos) nl = frame.size();
          std::string_view line(frame.data() + at, nl - at);
          if (line.starts_with("event: ")) e.type = std::string(line.substr(7));
          if (line.starts_with("data: ")) data = std::string(line.substr(6));
          at = nl + 1;
        }
        if (e.type.empty()) continue;  // comments and heartbeats
        if (e.type == stop) return out;
        if (auto v = json::parse_first(data)) e.data = *v;
        out.push_back(std::move(e));
        continue;
      }
      auto chunk = conn_.read_chunk();
      if (!chunk || chunk->empty()) {
        ADD_FAILURE() << "the event stream ended before " << stop;
        return {};
      }
      buf_ += *chunk;
    }
  }

 private:
  mq::test::Conn conn_;
  std::string buf_;
};

class RosterHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    admin = imap->user1;
    bob = imap->user2;
    carol = imap->user3;
    ta = sign_in(admin, imap->password1);
    tb = sign_in(bob, imap->password2);
    tc = sign_in(carol, imap->password3);
    ASSERT_FALSE(ta.empty() || tb.empty() || tc.empty());
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ?", {false}));
    set_admin(admin, true);
  }

  void set_admin(const std::string& email, bool on) {
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ? WHERE email = ?", {on, email}));
  }

  mq::test::RawResponse post(const std::string& token, const std::string& target, const json::Value& body) {
    return as(token, "POST", target, json::dump(body));
  }
  mq::test::RawResponse get(const std::string& token, const std::string& target) { return as(token, "GET", target); }
  static json::Value parsed(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  static std::string err(std::string_view text) {
    json::Value v = json::Value::object();
    v["error"] = std::string(text);
    return json::dump(v) + "\n";
  }

  // Counts the rows of `table` that match `where`.
  int64_t rows(const std::string& table, const std::string& where, const db::Args& args) {
    auto r = db::current()->query_row("SELECT COUNT(*) FROM " + table + " WHERE " + where, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->int64(0) : -1;
  }

  // The events each stream received since the last call: a marker is
  // published to every user after the actions, so nothing that an action
  // published can still be on its way.
  std::vector<StreamEvent> seen(UserStream& s, const std::string& email) {
    sse::process_hub().Broadcast(email, "test_marker", json::Value::object());
    return s.until("test_marker");
  }
  static std::vector<json::Value> roster_events(const std::vector<StreamEvent>& events) {
    std::vector<json::Value> out;
    for (const auto& e : events)
      if (e.type == "chat_conversation") out.push_back(e.data);
    return out;
  }
  static json::Value members_changed(int64_t conv) {
    return json::Value{{"action", "members_changed"}, {"conversation_id", conv}};
  }

  std::string admin, bob, carol, ta, tb, tc;
};

}  // namespace mq::chat::testing
