// The notes endpoints over real HTTP: the whole application on both
// engines, users signed in against Dovecot. Each row of a table is one
// request with the status, the exact body and the content type it must get.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.h"
#include "delegation/delegation.h"
#include "notes/folders.h"
#include "notes/handler.h"
#include "notes/images.h"
#include "notes/notes.h"
#include "notes/sanitize.h"
#include "core/text.h"
#include "server/live_app.h"

namespace mq::notes {
namespace {

// Compared as whole strings. Several handlers send JSON text under the plain text type, so a row's
// type has to follow its handler and not the look of the body.
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The expected error body, with the message quoted as JSON and a closing newline that is part of
// the comparison.
std::string err(std::string_view msg) { return "{\"error\":" + json::quote_string(msg) + "}\n"; }
const std::string kOK = "{\"success\":true}\n";

// Three signed-in accounts and helpers that prepare data through the store, send requests through
// the server and read the outcome from the database. Tests mostly cast alice as the owner, bob as
// the one she shares with and carol as the stranger.
class NotesHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // An ASSERT that fails in the base SetUp doesn't end this function, and the sign-ins below
    // need the running servers.
    if (HasFatalFailure()) return;
    alice = imap->user1;
    bob = imap->user2;
    carol = imap->user3;
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    tc = sign_in(carol, imap->password3);
    ASSERT_FALSE(ta.empty() || tb.empty() || tc.empty());
    // No account stays an administrator, so an answer rests on ownership, sharing or delegation
    // and not on a wider right.
    ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ?", {false}));
  }

  // One request and what it must answer; an empty `body` skips the body.
  struct Row {
    std::string token;
    std::string method;
    std::string target;
    std::string request;
    int status;
    std::string body;
    // A view, so it must point at text that outlives the row: the constants above or a literal.
    std::string_view type;
  };
  // Rows run in order against the same database, so a later row may build on an earlier one, as
  // the repeated delete does.
  void check(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      auto got = as(r.token, r.method, r.target, r.request);
      // The request is cut to 200 bytes for the failure message, because one test sends more than
      // 10 MiB.
      const std::string what = r.method + " " + r.target + " " + r.request.substr(0, 200);
      EXPECT_EQ(got.status, r.status) << what << " -> " << got.body;
      if (!r.body.empty()) EXPECT_EQ(got.body, r.body) << what;
      EXPECT_EQ(got.header("Content-Type"), r.type) << what;
    }
  }

  // Goes to the store and past the endpoint, so a test can plant text that a request would have
  // had cleaned, such as a title holding a script tag.
  int64_t note(const std::string& owner, const std::string& title, const std::string& body = "text",
               const std::string& kind = "note", int64_t folder = 0) {
    auto id = CreateNoteKind(owner, title, body, kind, folder, {});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Sets the whole share list to this one person, so a second call for the same note replaces the
  // first instead of adding to it.
  void share(int64_t id, const std::string& owner, const std::string& with, bool edit) {
    ASSERT_TRUE(db::with_tx(*db::current(), [&](db::Tx& tx) {
      return SetNoteShares(tx, id, owner, {NoteShare{0, with, edit, {}}});
    }));
  }
  int64_t folder(const std::string& owner, const std::string& name, int64_t parent = 0) {
    auto id = CreateNoteFolder(owner, name, parent);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // The raw column, read past the handlers, shows exactly what was written. The column name goes
  // into the SQL as it is, so pass literals.
  std::string stored(const std::string& column, int64_t id) {
    auto r = db::current()->query_row("SELECT " + column + " FROM notes WHERE id = ?", {id});
    EXPECT_TRUE(r) << column;
    return r ? r->text(0) : "";
  }
  // A failed query gives -1, which can't be confused with a note that has no versions.
  int64_t versions(int64_t id) {
    auto r = db::current()->query_row("SELECT COUNT(*) FROM note_versions WHERE note_id = ?", {id});
    return r ? r->int64(0) : -1;
  }
  json::Value reply_json(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  // Every row of the tables the endpoints write, as text.
  std::string snapshot() {
    // Two snapshots are equal when no row of these tables was added, removed or changed in the
    // listed columns. The fixed sort order matters, since SQL promises none without it. Images
    // count by their hash and not their bytes, and the "--" lines keep rows of neighbouring tables
    // apart. A table that a new endpoint writes has to be added here, or its changes go unseen.
    std::string out;
    for (const char* sql : {
             "SELECT id, email, title, body, kind, folder_id FROM notes ORDER BY id",
             "SELECT id, note_id, title, body, session FROM note_versions ORDER BY id",
             "SELECT note_id, shared_with, can_edit FROM note_shares ORDER BY note_id, shared_with",
             "SELECT id, email, name, slug, color FROM note_labels ORDER BY id",
             "SELECT note_id, label_id FROM note_label_map ORDER BY note_id, label_id",
             "SELECT id, email, name, parent_id FROM note_folders ORDER BY id",
             "SELECT id, email, filename, content_hash FROM note_images ORDER BY id",
         }) {
      auto rows = db::current()->query(sql);
      EXPECT_TRUE(rows) << sql;
      if (!rows) continue;
      for (const auto& row : *rows) {
        for (const auto& v : row.values()) out += v.debug() + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }

  // An empty filename or type leaves that piece out of the part altogether, which is how a test
  // sends a part without a content type.
  struct Part {
    std::string field;
    std::string filename;
    std::string type;
    std::string data;
  };
  mq::test::RawResponse upload(const std::string& token, const std::vector<Part>& parts,
                               const std::string& target = "/api/notes/image") {
    // The boundary must not occur in any part's data, or the form would be split there.
    const std::string boundary = "mq-notes-7f3a";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
      body += "\r\n";
      if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
      body += "\r\n" + p.data + "\r\n";
    }
    // The two dashes after the last boundary end the form.
    body += "--" + boundary + "--\r\n";
    // Uses call() with its own headers, since the boundary has to be named in the content type
    // beside the sign-in cookie.
    return call("POST", target,
                {{"Cookie", "authToken=" + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                body);
  }

  std::string alice, bob, carol, ta, tb, tc;
};

TEST_P(NotesHTTP, CreateNamesUntitledNotesAndChecksTheFolder) {
  const int64_t bobs = folder(bob, "Bob's");
  const int64_t mine = folder(alice, "Mine");
  // A known field of the wrong type fails the whole request, down to a fraction among the label
  // ids. Another account's folder is reported as not found.
  check({
      {ta, "POST", "/api/notes/create", "{not json", 400, err("Invalid request"), kText},
      {ta, "POST", "/api/notes/create", R"({"title":5})", 400, err("Invalid request"), kText},
      {ta, "POST", "/api/notes/create", R"({"label_ids":[1.5]})", 400, err("Invalid request"), kText},
      {ta, "POST", fmt::format("/api/notes/create?folder_id={}", bobs), "{}", 400, err("Folder not found"), kText},
  });
  struct Case {
    std::string request;
    std::string target;
    std::string kind, title, body;
    int64_t folder;
  };
  // The rows cover the defaults: a blank title becomes "Untitled" plus the kind, and the unknown
  // kind "memo" falls back to "note". Member names match in any case ("BODY"). A title loses its
  // tags and has "&" escaped, while a script goes with its content. A folder_id that is no number,
  // "abc", counts as none.
  const Case cases[] = {
      {R"({"title":"","body":"","kind":"sheet"})", "/api/notes/create", "sheet", "Untitled sheet", "", 0},
      {R"({"title":"  ","body":" \n","kind":"memo"})", "/api/notes/create", "note", "Untitled note", " \n", 0},
      {R"({"Title":"<b>Hi</b> & more","BODY":"<script>x</script>ok"})", "/api/notes/create?folder_id=abc", "note",
       "Hi &amp; more", "ok", 0},
      {R"({"title":"In folder","kind":"note"})", fmt::format("/api/notes/create?folder_id={}", mine), "note",
       "In folder", "", mine},
  };
  for (const auto& c : cases) {
    auto r = as(ta, "POST", c.target, c.request);
    ASSERT_EQ(r.status, 200) << c.request << r.body;
    EXPECT_EQ(r.header("Content-Type"), kJSON);
    auto v = reply_json(r);
    // The id can't be known beforehand, so it is taken from the reply and the exact body is then
    // built around it.
    const int64_t id = v["id"].get<int64_t>();
    EXPECT_EQ(r.body, fmt::format("{{\"id\":{},\"kind\":\"{}\",\"success\":true}}\n", id, c.kind));
    auto n = GetNote(alice, id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Title, c.title) << c.request;
    EXPECT_EQ(n->Body, c.body) << c.request;
    EXPECT_EQ(n->Kind, c.kind);
    EXPECT_EQ(n->FolderID, c.folder);
  }
}

TEST_P(NotesHTTP, GetAndSheetPreview) {
  const int64_t mine = note(alice, "Mine", "a &amp; b");
  const int64_t csv = note(alice, "Sheet", "h1,h2\n1,2\n", "sheet");
  // The prefix marks a stored workbook. "AAAA" is valid base64 but no workbook, and "***" isn't
  // base64 at all; both must end in the fallback preview with status 200, not in an error.
  const int64_t broken = note(alice, "Broken", "xlsx:b64:AAAA", "sheet");
  const int64_t bad64 = note(alice, "Bad", "xlsx:b64:***", "sheet");
  auto got = as(ta, "GET", fmt::format("/api/notes/get?id={}", mine));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), kJSON);
  auto v = reply_json(got);
  EXPECT_EQ(v["title"], "Mine");
  // The body comes back as stored, with its entity neither decoded nor escaped a second time.
  EXPECT_EQ(v["body"], "a &amp; b");
  EXPECT_EQ(v["is_owner"], true);
  const std::string fallback = std::string(kSheetPreviewFallback);
  // The right to read comes before the kind: bob gets 404 for a sheet he can't see, while alice,
  // who can read her note, is told that it is no sheet.
  check({
      {ta, "GET", "/api/notes/get?id=x", "", 400, err("Invalid ID"), kText},
      {ta, "GET", "/api/notes/get", "", 400, err("Invalid ID"), kText},
      {tb, "GET", fmt::format("/api/notes/get?id={}", mine), "", 404, err("Note not found"), kText},
      {ta, "GET", "/api/notes/sheet-preview?id=", "", 400, err("Invalid ID"), kText},
      {tb, "GET", fmt::format("/api/notes/sheet-preview?id={}", csv), "", 404, err("Note not found"), kText},
      {ta, "GET", fmt::format("/api/notes/sheet-preview?id={}", mine), "", 400, err("Not a sheet"), kText},
      {ta, "GET", fmt::format("/api/notes/sheet-preview?id={}", broken), "", 200, fallback,
       "text/html; charset=utf-8"},
      {ta, "GET", fmt::format("/api/notes/sheet-preview?id={}", bad64), "", 200, fallback,
       "text/html; charset=utf-8"},
  });
  auto table = as(ta, "GET", fmt::format("/api/notes/sheet-preview?id={}", csv));
  EXPECT_EQ(table.status, 200);
  // The opening tag and one cell of the first CSV line are enough to tell a real table from the
  // fallback, without fixing all of the markup.
  EXPECT_TRUE(table.body.starts_with("<table class=\"zq-sheet-preview\"")) << table.body;
  EXPECT_NE(table.body.find(">h2<"), std::string::npos) << table.body;
}

TEST_P(NotesHTTP, UpdateSanitisesChecksRightsAndSheetPayloads) {
  const int64_t id = note(alice, "Plan", "first");
  const int64_t sheet = note(alice, "Grid", "a,b\n", "sheet");
  // Bob may view the note but edit the sheet, so the rows below can tell the two rights apart.
  share(id, alice, bob, false);
  share(sheet, alice, bob, true);
  auto label = CreateNoteLabel(alice, "Work", "work", "#123456");
  ASSERT_TRUE(label);
  // The owner's label must be on the sheet first; otherwise bob's empty label list would have
  // nothing to remove and the row would prove nothing.
  ASSERT_TRUE(db::with_tx(*db::current(), [&](db::Tx& tx) {
    return UpdateNote(tx, sheet, alice, "Grid", "a,b\n", "", std::vector<int64_t>{*label});
  }));
  // One comparison after the table covers all its rows, including bob's label change, which
  // answers 200. Versions are part of the snapshot, so a refused save may not leave one behind
  // either.
  const std::string before = snapshot();
  const std::string upd = "/api/notes/update";
  check({
      {ta, "POST", upd, "[]", 400, err("Invalid request"), kText},
      {ta, "POST", upd, R"({"id":"7"})", 400, err("Invalid request"), kText},
      {ta, "POST", upd, R"({"title":"x"})", 400, err("ID required"), kText},
      {ta, "POST", upd, fmt::format(R"({{"id":{},"session":"{}"}})", id, std::string(65, 's')), 400,
       err("Invalid request"), kText},
      {tc, "POST", upd, fmt::format(R"({{"id":{},"title":"x"}})", id), 404, err("Note not found"), kText},
      {tb, "POST", upd, fmt::format(R"({{"id":{},"title":"mine now"}})", id), 403,
       err("You can view but not edit this note"), kText},
      // An editor's label change alone: success, nothing changes.
      {tb, "POST", upd, fmt::format(R"({{"id":{},"label_ids":[]}})", sheet), 200, kOK, kJSON},
      {ta, "POST", upd, fmt::format(R"({{"id":{},"body":"xlsx:b64:not base64!","encoding":"xlsx"}})", sheet), 400,
       err("Malformed sheet payload"), kText},
  });
  EXPECT_EQ(snapshot(), before);

  // The same text without the prefix is stored sanitised; a sound workbook
  // payload is stored as sent.
  check({
      {ta, "POST", upd, fmt::format(R"({{"id":{},"body":"not base64! <b>&","encoding":"xlsx"}})", sheet), 200, kOK,
       kJSON},
  });
  // Sheet text is escaped, not stripped: "<b>&" turns into "&lt;b&gt;&amp;". In the note further
  // down "<i>" survives as markup.
  EXPECT_EQ(stored("body", sheet), "not base64! &lt;b&gt;&amp;");
  const std::string payload = "xlsx:b64:UEsDBAo=";
  check({{tb, "POST", upd, fmt::format(R"({{"id":{},"body":"{}","encoding":"xlsx"}})", sheet, payload), 200, kOK,
          kJSON}});
  // The payload must stay byte for byte the same, as any change to the base64 would damage the
  // workbook. It also shows that an editor who isn't the owner can save.
  EXPECT_EQ(stored("body", sheet), payload);

  // Title and body absent keep the stored ones; an empty title stays empty.
  check({{ta, "POST", upd, fmt::format(R"({{"id":{},"body":"<i>x</i><style>y","session":"s1"}})", id), 200, kOK,
          kJSON}});
  // The request had no title member, so the old title stays. The next request sends an empty one,
  // which is a real value and is stored.
  EXPECT_EQ(stored("title", id), "Plan");
  // The style element was never closed; it goes together with the text after it.
  EXPECT_EQ(stored("body", id), "<i>x</i>");
  check({{ta, "POST", upd, fmt::format(R"({{"id":{},"title":"","session":"s1"}})", id), 200, kOK, kJSON}});
  EXPECT_EQ(stored("title", id), "");
  EXPECT_EQ(stored("body", id), "<i>x</i>");
  // Two and not three: the first save leaves the starting text and the new one, and the second
  // save has the same session, "s1", so it adds no version.
  EXPECT_EQ(versions(id), 2);  // one version per editing session
}

TEST_P(NotesHTTP, LongTitlesAreCutAndHugeBodiesRefused) {
  const int64_t id = note(alice, "t");
  std::string title = std::string(600, 'x');
  check({{ta, "POST", "/api/notes/update", fmt::format(R"({{"id":{},"title":"{}"}})", id, title), 200, kOK, kJSON}});
  // An overlong title isn't an error: the request answers 200 and the first kMaxTitleChars of the
  // 600 characters are stored.
  EXPECT_EQ(stored("title", id), std::string(kMaxTitleChars, 'x'));
  // These two routes need a limit of their own, 64 MiB, because a workbook or a long note can
  // exceed the default for a request body.
  EXPECT_EQ(app->body_limit("POST", "/api/notes/create"), size_t(64) << 20);
  EXPECT_EQ(app->body_limit("POST", "/api/notes/update"), size_t(64) << 20);
  // A body over the note policy's input limit once its code is escaped is
  // refused, not cut; the request itself (over the 10 MiB default body
  // limit) is taken. The engine plays no part: SQLite only.
  if (!is_sqlite()) return;
  // The doubled backslash puts a JSON newline escape into the request, so the text after the fence
  // is code. It holds 10,489,856 "<" characters, each of which becomes the four bytes "&lt;",
  // about 42 million bytes in all.
  std::string code = "```\\n" + std::string((size_t(10) << 20) + 4096, '<');
  check({{ta, "POST", "/api/notes/update", fmt::format(R"({{"id":{},"body":"{}"}})", id, code), 413,
          err("note too large"), kText}});
  // Refused as a whole: the stored body is still the one the note was made with.
  EXPECT_EQ(stored("body", id), "text");
}

TEST_P(NotesHTTP, DeleteVersionsAndSharesAnswerByOwnership) {
  const int64_t id = note(alice, "Shared", "v1");
  const int64_t hidden = note(alice, "Hidden", "h");
  share(id, alice, bob, true);
  // Bob's save gives the note its second version, which the restore below goes back from.
  ASSERT_TRUE(db::with_tx(*db::current(), [&](db::Tx& tx) { return UpdateNote(tx, id, bob, "Shared", "v2", "", {}); }));
  // Bob can edit the shared note, yet managing shares and deleting stay with the owner and answer
  // 403. Reading versions and restoring pass the store's own error on with status 500, both for a
  // note the caller has no right to and for one that doesn't exist.
  check({
      {ta, "GET", "/api/notes/versions?id=q", "", 400, err("Invalid ID"), kText},
      {tb, "GET", fmt::format("/api/notes/versions?id={}", hidden), "", 500, err("not authorized"), kText},
      {ta, "GET", "/api/notes/versions?id=999999", "", 500, err(db::kNoRows), kText},
      {tb, "GET", fmt::format("/api/notes/shares?id={}", id), "", 403, err("Only the note owner can manage sharing"),
       kText},
      {ta, "GET", "/api/notes/shares?id=", "", 400, err("Invalid ID"), kText},
      {tb, "POST", "/api/notes/set-shares", fmt::format(R"({{"id":{},"shares":[]}})", id), 403,
       err("Only the note owner can manage sharing"), kText},
      {ta, "POST", "/api/notes/set-shares", R"({"shares":[]})", 400, err("ID required"), kText},
      {ta, "POST", "/api/notes/set-shares", R"({"id":1,"shares":[{"can_edit":"yes"}]})", 400, err("Invalid request"),
       kText},
      {tb, "POST", fmt::format("/api/notes/delete?id={}", id), "", 403, err("Only the note owner can delete it"), kText},
      {ta, "POST", "/api/notes/delete?id=abc", "", 400, err("Invalid ID"), kText},
      {ta, "POST", "/api/notes/restore-version", "nope", 400, err("Invalid request"), kText},
      {tc, "POST", "/api/notes/restore-version", fmt::format(R"({{"note_id":{},"version_id":1}})", id), 500,
       err("not authorized"), kText},
      {ta, "POST", "/api/notes/restore-version", R"({"note_id":999999,"version_id":1})", 500, err(db::kNoRows),
       kText},
  });

  auto v = reply_json(as(tb, "GET", fmt::format("/api/notes/versions?id={}", id)));
  ASSERT_EQ(v["versions"].size(), 2u);
  EXPECT_EQ(v["versions"][0]["body"], "v2");  // newest first
  // The list is newest first, so index 1 is the text the note started with.
  const int64_t first = v["versions"][1]["id"].get<int64_t>();
  // Restoring counts as editing, so bob may do it without owning the note.
  check({{tb, "POST", "/api/notes/restore-version", fmt::format(R"({{"note_id":{},"version_id":{}}})", id, first),
          200, kOK, kJSON}});
  EXPECT_EQ(stored("body", id), "v1");

  auto s = as(ta, "GET", fmt::format("/api/notes/shares?id={}", id));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Content-Type"), kJSON);
  auto sv = reply_json(s);
  ASSERT_EQ(sv["shares"].size(), 1u);
  EXPECT_EQ(sv["shares"][0]["shared_with"], bob);
  // The accounts offered for sharing leave out the owner, who asked.
  EXPECT_EQ(sv["users"], (json::Value{bob, carol}));
  // The blanks around the address are trimmed, and the note_id inside the entry is ignored in
  // favour of the request's id. The list replaces the old one, so bob loses his share.
  check({
      {ta, "POST", "/api/notes/set-shares",
       fmt::format(R"({{"id":{},"shares":[{{"shared_with":" {} ","can_edit":false,"note_id":5}}]}})", id, carol), 200,
       kOK, kJSON},
  });
  auto shares = GetNoteShares(alice, id);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].SharedWith, carol);
  // Deleting twice is meant to succeed twice: the second request finds no note and still answers
  // 200. The empty body in the first row skips the comparison, as that reply is parsed below.
  check({
      {ta, "GET", fmt::format("/api/notes/shares?id={}", hidden), "", 200, "", kJSON},
      {ta, "POST", fmt::format("/api/notes/delete?id={}", id), "", 200, kOK, kText},
      {ta, "POST", fmt::format("/api/notes/delete?id={}", id), "", 200, kOK, kText},
  });
  // A note without shares gives null here, not an empty array.
  EXPECT_EQ(reply_json(as(ta, "GET", fmt::format("/api/notes/shares?id={}", hidden)))["shares"], nullptr);
  // The versions go away with their note.
  EXPECT_EQ(versions(id), 0);
}

TEST_P(NotesHTTP, LabelsGetSlugsColoursAndConflicts) {
  const std::string create = "/api/notes/labels/create";
  auto made = as(ta, "POST", create, R"({"name":"My_label & Co","color":""})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.header("Content-Type"), kJSON);
  const int64_t id = reply_json(made)["id"].get<int64_t>();
  // The slug is the name in lower case with "_" and blanks turned into "-" and other signs
  // dropped. In "My_label & Co" the "&" vanishes between two blanks, which leaves the double dash
  // of "my-label--co".
  EXPECT_EQ(made.body, fmt::format("{{\"id\":{},\"slug\":\"my-label--co\",\"success\":true}}\n", id));
  auto labels = GetNoteLabels(alice);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].Name, "My_label & Co");
  // An empty colour is replaced by the default one.
  EXPECT_EQ((*labels)[0].Color, "#6366f1");

  auto punct = as(ta, "POST", create, R"({"name":"!!!","color":"#A0b1C2"})");
  // Nothing of "!!!" survives the slug rule, so the fixed word "label" stands in. The mixed-case
  // colour is accepted as well.
  EXPECT_NE(punct.body.find("\"slug\":\"label\""), std::string::npos) << punct.body;
  // The conflict is on the slug and not on the name: "my label_ Co?" also comes out as
  // "my-label--co". Deleting a label that is missing or belongs to someone else answers 200 and
  // removes nothing.
  check({
      {ta, "POST", create, R"({"name":"my label_ Co?"})", 409, err("Label already exists"), kText},
      {ta, "POST", create, R"({"name":"Red","color":"red"})", 400, err("Invalid color"), kText},
      {ta, "POST", create, R"({"name":"Red","color":"#12345g"})", 400, err("Invalid color"), kText},
      {ta, "POST", create, R"({"name":"  "})", 400, err("Name required"), kText},
      {ta, "POST", create, R"({"name":7})", 400, err("Invalid request"), kText},
      {ta, "POST", create, fmt::format(R"({{"name":"{}"}})", std::string(129, 'n')), 400, err("Invalid request"),
       kText},
      {tb, "POST", create, R"({"name":"My_label & Co"})", 200, "", kJSON},  // slugs are per account
      {ta, "POST", "/api/notes/labels/delete?id=x", "", 400, err("Invalid ID"), kText},
      {tb, "POST", fmt::format("/api/notes/labels/delete?id={}", id), "", 200, kOK, kText},
      {ta, "POST", "/api/notes/labels/delete?id=999999", "", 200, kOK, kText},
  });
  EXPECT_EQ(GetNoteLabels(alice)->size(), 2u);  // bob's delete touched nothing of alice's
  std::string name128;
  for (int i = 0; i < 128; ++i) name128 += "\xC3\xA9";  // 128 characters, 256 bytes
  // One two-byte character is cut off and an "x" added: 128 characters in 255 bytes. That it
  // passes shows the limit counts characters, unlike the one for folder names, which counts bytes.
  check({{ta, "POST", create, fmt::format(R"({{"name":"{}x"}})", name128.substr(2)), 200, "", kJSON}});
  check({{ta, "POST", fmt::format("/api/notes/labels/delete?id={}", id), "", 200, kOK, kText}});
  // Three labels were made and one deleted.
  EXPECT_EQ(GetNoteLabels(alice)->size(), 2u);
}

TEST_P(NotesHTTP, FolderEndpoints) {
  // Three levels, named so that the name order is the reverse of the depth.
  const int64_t top = folder(alice, "c-top");
  // By name the deepest folder is listed first, so the tree must come out right although children
  // arrive before their parents.
  const int64_t mid = folder(alice, "b-mid", top);
  const int64_t low = folder(alice, "a-low", mid);
  const int64_t orphan = folder(alice, "d-other");
  const int64_t bobs = folder(bob, "Bob's");

  auto tree = as(ta, "GET", "/api/notes/folders/tree");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.header("Content-Type"), kJSON);
  auto t = reply_json(tree)["tree"];
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t[0]["id"], top);
  ASSERT_EQ(t[0]["children"].size(), 1u);
  EXPECT_EQ(t[0]["children"][0]["id"], mid);
  ASSERT_EQ(t[0]["children"][0]["children"].size(), 1u);
  EXPECT_EQ(t[0]["children"][0]["children"][0]["id"], low);
  // A folder without children has an empty array, whereas an account without folders gets null for
  // the whole tree, as checked below.
  EXPECT_EQ(t[0]["children"][0]["children"][0]["children"], json::Value::array());
  EXPECT_EQ(t[1]["id"], orphan);
  EXPECT_EQ(reply_json(as(tc, "GET", "/api/notes/folders/tree")).dump(), R"({"tree":null})");
  EXPECT_EQ(reply_json(as(tc, "GET", "/api/notes/folders")).dump(), R"({"folders":null})");
  auto list = reply_json(as(ta, "GET", "/api/notes/folders"));
  ASSERT_EQ(list["folders"].size(), 4u);
  // The flat list is in name order, whatever the depth.
  EXPECT_EQ(list["folders"][0]["name"], "a-low");

  const int64_t shared = note(bob, "Bob's note");
  // Alice may edit bob's note, so the 403 for filing it below shows that the folder of a note is
  // the owner's business alone.
  share(shared, bob, alice, true);
  const int64_t mine = note(alice, "Mine");
  // The capitalised messages are the endpoints' own, the lower-case ones come from the store. A
  // body that isn't JSON is answered like one with the field missing. The status for the same
  // store error depends on the route: a folder that isn't the caller's is 500 for delete but 400
  // for delete-tree.
  check({
      {ta, "POST", "/api/notes/folders/create", R"({"name":"  "})", 400, err("Name required"), kText},
      {ta, "POST", "/api/notes/folders/create", "x", 400, err("Name required"), kText},
      {ta, "POST", "/api/notes/folders/create", R"({"name":"C-TOP"})", 409,
       err("A folder with that name already exists"), kText},
      {ta, "POST", "/api/notes/folders/create", fmt::format(R"({{"name":"{}"}})", std::string(129, 'f')), 400,
       err("folder name too long (max 128)"), kText},
      {ta, "POST", "/api/notes/folders/create", fmt::format(R"({{"name":"x","parent_id":{}}})", bobs), 400,
       err("parent folder not found"), kText},
      {ta, "POST", "/api/notes/folders/rename", R"({"id":0,"name":"x"})", 400, err("ID and name required"), kText},
      {ta, "POST", "/api/notes/folders/rename", fmt::format(R"({{"id":{},"name":"B-MID"}})", low), 409,
       err("A folder with that name already exists"), kText},
      {ta, "POST", "/api/notes/folders/rename", fmt::format(R"({{"id":{},"name":"mine"}})", bobs), 500,
       err("folder not found"), kText},
      {ta, "POST", "/api/notes/folders/rename", fmt::format(R"({{"id":{},"name":" low "}})", low), 200, kOK, kText},
      {ta, "POST", "/api/notes/folders/move", fmt::format(R"({{"id":{},"parent_id":{}}})", top, low), 400,
       err("cannot move a folder into its own subfolder"), kText},
      {ta, "POST", "/api/notes/folders/move", R"({"parent_id":1})", 400, err("ID required"), kText},
      {ta, "POST", "/api/notes/folders/move", fmt::format(R"({{"id":{},"parent_id":0}})", orphan), 200, kOK, kJSON},
      {ta, "POST", "/api/notes/folders/delete", fmt::format(R"({{"id":{}}})", bobs), 500, err("folder not found"),
       kText},
      {ta, "POST", "/api/notes/folders/delete-tree", fmt::format(R"({{"id":{}}})", bobs), 400,
       err("folder not found"), kText},
      {ta, "POST", "/api/notes/folders/delete", "{}", 400, err("ID required"), kText},
      {ta, "POST", "/api/notes/folders/delete-tree", R"({"id":"1"})", 400, err("ID required"), kText},
      {ta, "POST", "/api/notes/set-folder", fmt::format(R"({{"note_id":{},"folder_id":{}}})", shared, top), 403,
       err("Only the note owner can move it"), kText},
      {ta, "POST", "/api/notes/set-folder", R"({"folder_id":1})", 400, err("note_id required"), kText},
      {ta, "POST", "/api/notes/set-folder", fmt::format(R"({{"note_id":{},"folder_id":{}}})", mine, bobs), 500,
       err("folder not found"), kText},
      {ta, "POST", "/api/notes/set-folder", fmt::format(R"({{"note_id":{},"folder_id":{}}})", mine, low), 200, kOK,
       kText},
  });
  // The reply carries the trimmed name, so the page can show what was really stored. The new
  // folder sits under c-top and goes with it in the subtree delete.
  auto created = as(ta, "POST", "/api/notes/folders/create", fmt::format(R"({{"name":" New ","parent_id":{}}})", top));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("Content-Type"), kJSON);
  const int64_t fresh = reply_json(created)["id"].get<int64_t>();
  EXPECT_EQ(created.body, fmt::format("{{\"id\":{},\"name\":\"New\",\"success\":true}}\n", fresh));
  EXPECT_EQ(GetNote(alice, mine)->FolderID, low);

  // The subtree delete takes the three levels, the note goes to the top.
  check({{ta, "POST", "/api/notes/folders/delete-tree", fmt::format(R"({{"id":{}}})", top), 200, kOK, kJSON},
         {ta, "POST", "/api/notes/folders/delete", fmt::format(R"({{"id":{}}})", orphan), 200, kOK, kText}});
  // Nothing is left for alice, so the list is null again.
  EXPECT_EQ(reply_json(as(ta, "GET", "/api/notes/folders")).dump(), R"({"folders":null})");
  EXPECT_EQ(GetNote(alice, mine)->FolderID, 0);
  // Bob's folder, which the refused requests above named, is still there.
  EXPECT_EQ(GetNoteFolders(bob)->size(), 1u);
}

TEST_P(NotesHTTP, PastedImages) {
  // The PNG signature followed by 100 filler bytes. It is no picture that could be drawn, but the
  // endpoint goes by the declared type and not by the content.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');
  auto first = upload(ta, {{"file", "shot.png", "image/png", png}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), kJSON);
  const int64_t id = reply_json(first)["id"].get<int64_t>();
  EXPECT_EQ(first.body, fmt::format("{{\"id\":{0},\"success\":true,\"url\":\"/api/notes/image/{0}\"}}\n", id));
  auto again = upload(ta, {{"file", "other-name.png", "image/png", png}});
  // The same bytes from the same account lead to the existing row, so the reply is identical, no
  // second row is made, and the first filename stays.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(count("note_images"), 1);
  auto row = GetNoteImage(alice, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Filename, "shot.png");
  EXPECT_EQ(row->Content, png);
  // The same bytes from another account are that account's own row.
  auto bobs = upload(tb, {{"file", "shots/", "image/svg+xml", png}});  // no base name
  ASSERT_EQ(bobs.status, 200);
  const int64_t bob_id = reply_json(bobs)["id"].get<int64_t>();
  EXPECT_NE(bob_id, id);
  // A filename that ends in a slash has no last part, so a fixed name is stored instead.
  EXPECT_EQ(GetNoteImage(bob, bob_id)->Filename, "pasted-image");

  // One byte over 32 MiB, 33,554,433 bytes, just past the limit the message gives.
  const std::string big((size_t(32) << 20) + 1, 'p');
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string body;
  };
  // The declared type is compared with its case, so "Image/PNG" is refused, and so is a part that
  // declares none. The part has to be called "file"; under another name it counts as missing.
  const Case cases[] = {
      {{{"file", "a.txt", "text/plain", "hello"}}, 400, err("Only images can be pasted")},
      {{{"file", "a.png", "Image/PNG", "x"}}, 400, err("Only images can be pasted")},
      {{{"file", "a.png", "", "x"}}, 400, err("Only images can be pasted")},
      {{{"other", "a.png", "image/png", "x"}}, 400, err("Missing file")},
      {{{"file", "big.png", "image/png", big}}, 400, err("Invalid upload (max 32MB)")},
  };
  for (const auto& c : cases) {
    auto r = upload(ta, c.parts);
    EXPECT_EQ(r.status, c.status) << c.parts[0].type;
    EXPECT_EQ(r.body, c.body) << c.parts[0].type;
  }
  // A body that isn't a form at all gets the same answer as one that is too large.
  auto notform = as(ta, "POST", "/api/notes/image", "{}");
  EXPECT_EQ(notform.body, err("Invalid upload (max 32MB)"));
  // One row from alice and one from bob; the refused uploads stored nothing.
  EXPECT_EQ(count("note_images"), 2);

  auto served = as(ta, "GET", fmt::format("/api/notes/image/{}", id));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // The reply depends on who asks, so shared caches must not keep it; the user's own browser may,
  // for a day.
  EXPECT_EQ(served.header("Cache-Control"), "private, max-age=86400");
  // Stops the browser from guessing another type from bytes that were never checked against the
  // declared one.
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  bool sandboxed = false;
  // Walks through all headers, because a reply can carry more than one policy and any one of them
  // may be the sandbox. An SVG opened on its own can hold scripts, and the sandbox keeps them from
  // running.
  for (const auto& [k, val] : served.headers) sandboxed = sandboxed || (text::equal_fold(k, "Content-Security-Policy") && val == "sandbox");
  EXPECT_TRUE(sandboxed);
  auto svg = as(tb, "GET", fmt::format("/api/notes/image/{}", bob_id));
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");

  // Only the owner sees an image, even where a note that shows it is shared.
  const int64_t shared = note(alice, "With picture", fmt::format("![x](/api/notes/image/{})", id));
  share(shared, alice, bob, true);
  // Clears the type, so that the owner's request below also covers the fallback to a plain byte
  // stream.
  ASSERT_TRUE(db::current()->exec("UPDATE note_images SET content_type = NULL WHERE id = ?", {id}));
  // Bob, who may even edit the note with the picture, gets the same 404 as carol, who has no
  // share: having a note shared gives no access to its images.
  for (const auto& [token, status] : {std::pair{tb, 404}, std::pair{tc, 404}, std::pair{ta, 200}}) {
    auto r = as(token, "GET", fmt::format("/api/notes/image/{}", id));
    EXPECT_EQ(r.status, status);
    if (status == 404) {
      // This refusal is a plain line of text and not the JSON error used elsewhere.
      EXPECT_EQ(r.body, "Image not found\n");
      EXPECT_EQ(r.header("Content-Type"), kText);
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    }
  }
  check({{ta, "GET", "/api/notes/image/abc", "", 400, err("Invalid ID"), kText}});
}

// A delegate with "read" alone changes nothing anywhere, and reads.
TEST_P(NotesHTTP, ReadOnlyDelegateChangesNothing) {
  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read"])"));
  const int64_t id = note(alice, "Alice's", "body");
  const int64_t f = folder(alice, "Folder");
  auto label = CreateNoteLabel(alice, "L", "l", "#6366f1");
  ASSERT_TRUE(label);
  auto img = CreateNoteImage(alice, "a.png", "image/png", "bytes");
  ASSERT_TRUE(img);
  // Taken after the set-up, so whatever differs at the end was done by bob's requests.
  const std::string before = snapshot();
  const std::string as_alice = "email=" + alice;
  // Names the account to act for, joined with "?" or with "&" when the path has a query already.
  auto q = [&](std::string path) { return path + (path.find('?') == std::string::npos ? "?" : "&") + as_alice; };
  // Spelled out because this refusal has no closing newline, so err() would not match it.
  const std::string denied = R"({"error":"delegation does not grant permission: edit"})";
  // The requests name alice's real note, label and folder, so a missing row can't be what stops
  // them. A new endpoint that writes belongs in this list.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {q("/api/notes/create"), R"({"title":"x"})"},
      {q("/api/notes/update"), fmt::format(R"({{"id":{},"title":"x"}})", id)},
      {q(fmt::format("/api/notes/delete?id={}", id)), ""},
      {q("/api/notes/restore-version"), fmt::format(R"({{"note_id":{},"version_id":1}})", id)},
      {q("/api/notes/set-shares"), fmt::format(R"({{"id":{},"shares":[]}})", id)},
      {q("/api/notes/labels/create"), R"({"name":"x"})"},
      {q(fmt::format("/api/notes/labels/delete?id={}", *label)), ""},
      {q("/api/notes/folders/create"), R"({"name":"x"})"},
      {q("/api/notes/folders/rename"), fmt::format(R"({{"id":{},"name":"y"}})", f)},
      {q("/api/notes/folders/delete"), fmt::format(R"({{"id":{}}})", f)},
      {q("/api/notes/folders/move"), fmt::format(R"({{"id":{},"parent_id":0}})", f)},
      {q("/api/notes/folders/delete-tree"), fmt::format(R"({{"id":{}}})", f)},
      {q("/api/notes/set-folder"), fmt::format(R"({{"note_id":{},"folder_id":{}}})", id, f)},
  };
  for (const auto& [target, body] : writes) {
    auto r = as(tb, "POST", target, body);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, denied) << target;
  }
  // The image upload is a form and not JSON, so it can't go through the loop.
  auto up = upload(tb, {{"file", "b.png", "image/png", "other"}}, q("/api/notes/image"));
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.body, denied);
  EXPECT_EQ(snapshot(), before);

  // Reads act for alice.
  EXPECT_EQ(as(tb, "GET", q(fmt::format("/api/notes/get?id={}", id))).status, 200);
  EXPECT_EQ(reply_json(as(tb, "GET", q("/api/notes/folders")))["folders"].size(), 1u);
  EXPECT_EQ(as(tb, "GET", q(fmt::format("/api/notes/versions?id={}", id))).status, 200);
  // Images are the owner's alone, but a delegate reads as alice, unlike someone she shared a note
  // with.
  EXPECT_EQ(as(tb, "GET", q(fmt::format("/api/notes/image/{}", img->ID))).body, "bytes");
  auto page = as(tb, "GET", q("/notes"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"title\":\"Alice's\""), std::string::npos);
}

TEST_P(NotesHTTP, PageEmbedsNotesLabelsAndFolders) {
  // The title would end the page's script block early if it were embedded as it is.
  const int64_t raw = note(alice, "</script><img src=x onerror=alert(1)>", "b");
  const int64_t filed = note(alice, "Filed", "f", "note", folder(alice, "Projects"));
  const int64_t shared = note(bob, "Shared in", "s");
  share(shared, bob, alice, false);
  auto work = CreateNoteLabel(alice, "Work", "work", "#112233");
  // The second label is never put on a note, so its link can be compared with that of one in use.
  ASSERT_TRUE(work && CreateNoteLabel(alice, "Empty", "empty", "#445566"));
  ASSERT_TRUE(db::with_tx(*db::current(), [&](db::Tx& tx) {
    return UpdateNote(tx, filed, alice, "Filed", "f", "", std::vector<int64_t>{*work});
  }));

  auto page = as(ta, "GET", "/notes?label=work");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page.body;
  EXPECT_NE(html.find("window.__zqNotes = [{\"id\":"), std::string::npos);
  EXPECT_NE(html.find("window.__zqNoteLabels = [{\"id\":"), std::string::npos);
  EXPECT_NE(html.find("window.__zqNoteFolders = [{\"id\":"), std::string::npos);
  EXPECT_NE(html.find("/static/js/notes.js"), std::string::npos);
  EXPECT_NE(html.find(">All Notes</a>"), std::string::npos);
  // Both links must be shown to exist here: link_of gives an empty string for a missing one, and
  // the checks that "empty" lacks something would then pass for the wrong reason.
  EXPECT_NE(html.find("href=\"/notes?label=work\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/notes?label=empty\""), std::string::npos);
  // The current label is marked and shows its count; an unused one neither.
  auto link_of = [&](const std::string& slug) {
    size_t at = html.find("href=\"/notes?label=" + slug + "\"");
    if (at == std::string::npos) return std::string();
    // Cuts from the link's address to its closing tag, so classes and counts of neighbouring links
    // don't leak into the checks.
    return html.substr(at, html.find("</a>", at) - at);
  };
  EXPECT_NE(link_of("work").find("font-medium"), std::string::npos) << link_of("work");
  EXPECT_NE(link_of("work").find(">1</span>"), std::string::npos) << link_of("work");
  EXPECT_EQ(link_of("empty").find("font-medium"), std::string::npos) << link_of("empty");
  EXPECT_EQ(link_of("empty").find("text-xs"), std::string::npos) << link_of("empty");

  // A folder view lists the folder's notes only, never the shared-in one.
  auto folders = GetNoteFolders(alice);
  ASSERT_TRUE(folders && folders->size() == 1u);
  auto in_folder = as(ta, "GET", fmt::format("/notes?folder={}", (*folders)[0].ID));
  EXPECT_NE(in_folder.body.find("\"title\":\"Filed\""), std::string::npos);
  EXPECT_EQ(in_folder.body.find("Shared in"), std::string::npos);
  // A folder that is no number is ignored, and the page shows the full list with the shared note.
  auto all = as(ta, "GET", "/notes?folder=abc");
  EXPECT_NE(all.body.find("Shared in"), std::string::npos);
  EXPECT_EQ(all.body.find("</script><img"), std::string::npos);
  // Shows that the note itself is listed, so the absence of the raw tag above comes from escaping
  // and not from a missing note.
  EXPECT_NE(all.body.find(fmt::format("{{\"id\":{},", raw)), std::string::npos);
  EXPECT_NE(all.body.find("\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos);
  // The list in the page is exactly the writer's JSON of the readable notes.
  auto list = GetNotes(alice, "", "");
  ASSERT_TRUE(list);
  // Builds the expected array from the store's list with the same writer, so order, members and
  // escaping must all match the page exactly.
  json::Value want = json::Value::array();
  for (const auto& n : *list) {
    json::Value j;
    to_json(j, n);
    want.push_back(std::move(j));
  }
  EXPECT_NE(all.body.find("window.__zqNotes = " + json::dump(want) + ";\n"), std::string::npos);
  auto empty = as(tc, "GET", "/notes");
  // An account with nothing gets null in the page script, not an empty array.
  EXPECT_NE(empty.body.find("window.__zqNotes = null;"), std::string::npos);
  EXPECT_NE(empty.body.find("window.__zqNoteFolders = null;"), std::string::npos);

  // A failed read answers 500 and names the account in the log (SQLite
  // only: MariaDB's foreign keys keep the table from being dropped).
  if (!is_sqlite()) return;
  // Must stand before the request, so that it catches the line the failing handler writes.
  log::Capture cap;
  ASSERT_TRUE(db::current()->exec("DROP TABLE note_folders"));
  auto failed = as(ta, "GET", "/notes");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, err("Failed to load folders"));
  // The prefix is fixed, but the engine's own error text after the colon is left open.
  EXPECT_TRUE(cap.contains("[notes] GetNoteFolders failed for " + alice + ": ")) << cap.text();
}

// Runs the tests above for the engines the macro supplies; without an instantiation no TEST_P body
// would run.
MQ_DB_ENGINES(NotesHTTP);

}  // namespace
}  // namespace mq::notes
