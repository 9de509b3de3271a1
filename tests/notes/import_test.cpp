// The document import and the shared guide note over real HTTP: the whole
// application on both engines, users signed in against Dovecot. Stored rows
// are read back by SQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "db/schema.h"
#include "delegation/delegation.h"
#include "notes/folders.h"
#include "notes/handler.h"
#include "notes/notes.h"
#include "notes/sanitize.h"
#include "server/live_app.h"
#include "sheets/csv.h"
#include "sheets/docx.h"
#include "sheets/sheets.h"
#include "sheets/zip_builder.h"

namespace mq::notes {
namespace {

// Reads in binary so that zip-based documents arrive unchanged. A missing file reads as an empty
// string, which fails the expectation by name but still returns to the caller.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(MQ_SHEETS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Signs in three users and keeps a session token for each. Tests send uploads with post(), unpack
// the answer with outcomes(), then follow each note_id into the notes table with stored(), so the
// reply and the saved row are checked separately.
class NotesImport : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // The base SetUp can fail fatally and still return here, and the lines below dereference imap.
    if (HasFatalFailure()) return;
    alice = imap->user1;
    bob = imap->user2;
    carol = imap->user3;
    ta = sign_in(alice, imap->password1);
    tb = sign_in(bob, imap->password2);
    tc = sign_in(carol, imap->password3);
    ASSERT_FALSE(ta.empty() || tb.empty() || tc.empty());
  }

  struct Part {
    std::string field;
    std::string filename;  // "" for a plain field
    std::string data;
  };
  // Builds the multipart body by hand: each part opens with the boundary, a blank line parts its
  // headers from its data, and the closing boundary has two more dashes. The data is not escaped,
  // so it must not contain the boundary text.
  mq::test::RawResponse post(const std::string& token, const std::vector<Part>& parts,
                             const std::string& target = "/api/notes/import") {
    const std::string boundary = "mq-import-51c9";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return call("POST", target,
                {{"Cookie", "authToken=" + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                body);
  }
  // The import reads uploads from the field "files"; a part sent as "file" counts as no file, as
  // the request error rows below show.
  static Part file(std::string name, std::string data) { return {"files", std::move(name), std::move(data)}; }

  // A bad reply is a non-fatal failure and yields an empty array, so callers must assert the size
  // before they index the result.
  json::Value outcomes(const mq::test::RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v && v->contains("outcomes")) << r.body;
    return v && v->contains("outcomes") ? (*v)["outcomes"] : json::Value::array();
  }

  struct Stored {
    std::string email, title, body, kind;
    int64_t folder = 0;
  };
  // A missing row fails the expectation and gives empty strings with folder 0. Folder 0 is also
  // what a note outside any folder stores, so that value alone does not prove the row was found.
  Stored stored(int64_t id) {
    auto r = db::current()->query_row("SELECT email, title, body, kind, folder_id FROM notes WHERE id = ?", {id});
    EXPECT_TRUE(r) << id;
    if (!r) return {};
    return {r->text(0), r->text(1), r->text(2), r->text(3), r->int64(4)};
  }
  // A failed query gives -1, which no expected count can equal.
  int64_t count_notes() {
    auto r = db::current()->query_row("SELECT COUNT(*) FROM notes");
    return r ? r->int64(0) : -1;
  }

  // The trailing newline is part of the answer, since tests compare whole bodies.
  static std::string err(std::string_view msg) { return "{\"error\":" + json::quote_string(msg) + "}\n"; }

  std::string alice, bob, carol, ta, tb, tc;
};

// One request with a file of every kind; outcomes come back in upload order
// and a bad file does not stop the files after it.
TEST_P(NotesImport, FilesBecomeNotesAndSheetsInUploadOrder) {
  const std::string docx = testdata("doc.docx");
  const std::string xlsx = testdata("budget.xlsx");
  auto md = sheets::DocxToMarkdown(docx);
  ASSERT_TRUE(md) << md.error().message();
  auto xcsv = sheets::XlsxToCsv(xlsx);
  ASSERT_TRUE(xcsv) << xcsv.error().message();
  // Quotes that are not needed go, CRLF becomes LF, the blank line is dropped and rows keep their
  // own lengths of 3, 2 and 4 cells. The stray quote in q"uote makes that cell quoted, with the
  // quote doubled.
  const std::string ragged = "\"a\",b,\"c\"\r\n1,\"2\"\n\n\"x,y\",q\"uote,4,5\n";
  const std::string ragged_norm = "a,b,c\n1,2\n\"x,y\",\"q\"\"uote\",4,5\n";

  struct Case {
    std::string name, data;
    std::string kind, title, body;  // kind "error": body is the error
  };
  // Titles come from the first usable line: table.md passes over a blank line, a table row, a list
  // item and a bare # before "Real line". One # is removed, so "## Two" gives "# Two". With no
  // usable line the file name without its extension serves, and ".md", which has nothing left,
  // becomes "Imported note". Extensions match in either case.
  const std::vector<Case> cases = {
      {"plan.md", "# Plan\n\nSteps follow.\n", "note", "Plan", "# Plan\n\nSteps follow.\n"},
      {"table.md", "\n| a | b |\n- item\n#\n  Real line \r\nmore", "note", "Real line",
       "\n| a | b |\n- item\n#\n  Real line \nmore"},
      {"two.md", "## Two\ntext", "note", "# Two", "## Two\ntext"},
      {"empty notes.txt", "  \n---\n#   \n", "note", "empty notes", "  \n---\n#   \n"},
      {".md", "\n", "note", "Imported note", "\n"},
      {"NOTES.MD", "Upper", "note", "Upper", "Upper"},
      {"long.markdown", "x & y", "note", "x &amp; y", "x &amp; y"},
      {"report.pdf", "%PDF-1.4", "error", "", "unsupported file type (use .md .txt .docx .csv .xlsx)"},
      {"no-extension", "text", "error", "", "unsupported file type (use .md .txt .docx .csv .xlsx)"},
      {"ragged.csv", ragged, "sheet", "ragged", ragged_norm},
      {"budget.xlsx", xlsx, "sheet", "budget", *xcsv},
      {"minutes.docx", docx, "note", "Team minutes", *md},
      {"broken.docx", "PK\x03\x04 not really", "error", "", "not a .docx file (missing word/document.xml)"},
      {"x.script.md", "before\n<script>alert(1)</script>\nafter <b>bold</b>\n", "note", "before",
       "before\n\nafter <b>bold</b>\n"},
  };
  std::vector<Part> parts;
  for (const auto& c : cases) parts.push_back(file(c.name, c.data));
  const auto out = outcomes(post(ta, parts));
  // Fatal, because the loop indexes both lists by the same position.
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = out[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o["filename"], c.name);
    EXPECT_EQ(o["kind"], c.kind);
    if (c.kind == "error") {
      EXPECT_EQ(o["error"], c.body);
      // An outcome holds either an error or a note_id, and the success branch checks the other
      // half of this rule.
      EXPECT_FALSE(o.contains("note_id"));
      continue;
    }
    EXPECT_FALSE(o.contains("error"));
    const Stored s = stored(o["note_id"].get<int64_t>());
    EXPECT_EQ(s.email, alice);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.title, c.title);
    // Bodies, sheets included, are stored as the note policy writes them.
    auto want = sanitizeNoteBody(c.body, c.kind);
    ASSERT_TRUE(want);
    EXPECT_EQ(s.body, *want);
    EXPECT_EQ(s.folder, 0);
  }
  // The script is gone with what it held; the lines after it stay.
  const Stored script = stored(out[cases.size() - 1]["note_id"].get<int64_t>());
  EXPECT_EQ(script.body.find("script"), std::string::npos) << script.body;
  // The loop also runs its expected body through sanitizeNoteBody, so a policy that dropped the b
  // element would change both sides alike and pass there. This literal search would catch it.
  EXPECT_NE(script.body.find("after <b>bold</b>"), std::string::npos) << script.body;
  // The converters' Markdown and CSV really are the documents'.
  EXPECT_NE(md->find("| --- | --- |"), std::string::npos) << *md;
  EXPECT_NE(md->find("- Ship in April"), std::string::npos) << *md;
  // Of the 14 files, three fail (report.pdf, no-extension and broken.docx), and a failed file must
  // leave no row behind.
  EXPECT_EQ(count_notes(), 11);
}

TEST_P(NotesImport, TitlesAreCutAtAWholeCharacter) {
  // Byte 200 falls inside the three-byte euro sign that starts at byte 199.
  const std::string line = std::string(198, 'a') + "\xE2\x82\xAC" + "tail";
  // The first é fills bytes 198 and 199 and the second 200 and 201. A cut at 200 would split the
  // second, so the title ends after 199 bytes.
  const std::string name = std::string(197, 'n') + "\xC3\xA9\xC3\xA9" + ".csv";  // 201 bytes before ".csv"
  // The heading and the file name take different paths to a title, and both must obey the same
  // byte limit.
  const auto out = outcomes(post(ta, {file("cut.md", "# " + line + "\nbody"), file(name, "a,b\n")}));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0]["kind"], "note") << out.dump();
  EXPECT_EQ(stored(out[0]["note_id"].get<int64_t>()).title, std::string(198, 'a'));
  ASSERT_EQ(out[1]["kind"], "sheet") << out.dump();
  EXPECT_EQ(stored(out[1]["note_id"].get<int64_t>()).title, std::string(197, 'n') + "\xC3\xA9");
}

TEST_P(NotesImport, FolderFormFieldQueryAndRequestErrors) {
  auto mine = CreateNoteFolder(alice, "Mine", 0);
  auto other = CreateNoteFolder(alice, "Other", 0);
  auto bobs = CreateNoteFolder(bob, "Bob's", 0);
  ASSERT_TRUE(mine && other && bobs);

  // The form field wins over the query; the query serves when the field is absent.
  auto a = outcomes(post(ta, {{"folder_id", "", std::to_string(*mine)}, file("a.txt", "A")},
                         fmt::format("/api/notes/import?folder_id={}", *other)));
  auto b = outcomes(post(ta, {file("b.txt", "B")}, fmt::format("/api/notes/import?folder_id={}", *other)));
  // A folder_id that is not a number is not an error: the note is stored with folder 0.
  auto c = outcomes(post(ta, {{"folder_id", "", "abc"}, file("c.txt", "C")}));
  ASSERT_TRUE(a.size() == 1 && b.size() == 1 && c.size() == 1);
  EXPECT_EQ(stored(a[0]["note_id"].get<int64_t>()).folder, *mine);
  EXPECT_EQ(stored(b[0]["note_id"].get<int64_t>()).folder, *other);
  EXPECT_EQ(stored(c[0]["note_id"].get<int64_t>()).folder, 0);
  // Taken after the three good imports, so the comparison at the end covers every refused request
  // in between, the delegate's included.
  const int64_t before = count_notes();

  struct Row {
    std::vector<Part> parts;
    std::string target;
    int status;
    std::string body;
  };
  // Another user's folder gets the same answer as one that does not exist, whether it is named in
  // the form or in the query. Folder 0 passes the folder check, so that request fails for its lack
  // of files.
  const std::vector<Row> rows = {
      {{{"folder_id", "", std::to_string(*bobs)}, file("x.md", "x")}, "/api/notes/import", 400, err("Folder not found")},
      {{file("x.md", "x")}, fmt::format("/api/notes/import?folder_id={}", *bobs), 400, err("Folder not found")},
      {{{"folder_id", "", "0"}}, "/api/notes/import", 400, err("No files")},
      {{{"file", "x.md", "wrong field"}}, "/api/notes/import", 400, err("No files")},
  };
  for (const auto& r : rows) {
    auto got = post(ta, r.parts, r.target);
    EXPECT_EQ(got.status, r.status) << r.target << " " << got.body;
    EXPECT_EQ(got.body, r.body) << r.target;
  }
  // Not a multipart form at all.
  auto bad = as(ta, "POST", "/api/notes/import", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, err("Invalid upload (max 32MB per file)"));
  // No session.
  auto anon = call("POST", "/api/notes/import");
  EXPECT_EQ(anon.status, 401) << anon.body;

  // A delegate with "read" alone imports nothing.
  ASSERT_TRUE(delegation::CreateDelegation(alice, bob, R"(["read"])"));
  // The email parameter makes Bob act on Alice's account, where his delegation applies; without it
  // he would be importing into his own notes.
  auto denied = post(tb, {file("x.md", "x")}, "/api/notes/import?email=" + alice);
  EXPECT_EQ(denied.status, 403);
  // Written out in full because this answer has no trailing newline, which err() would add.
  EXPECT_EQ(denied.body, R"({"error":"delegation does not grant permission: edit"})");
  EXPECT_EQ(count_notes(), before);
}

// The size limits: a file one byte over 32 MiB, and a small workbook whose
// CSV passes the note policy's 40 MiB input limit.
TEST_P(NotesImport, OversizedFilesAndBodiesFailAlone) {
  if (!is_sqlite()) GTEST_SKIP() << "the limits do not depend on the engine";
  // 44,000 cells of one shared 1,000-character string: 44 MB of CSV.
  std::string rows;
  for (int r = 1; r <= 1000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    // Each cell holds index 0 into the shared string table, so the 1,000 characters are stored
    // once and repeated when the sheet is converted. That gives 1,000 x 44 x 1,000 = 44,000,000
    // characters, above 40 MiB (41,943,040).
    for (int c = 0; c < 44; ++c) rows += "<c t=\"s\"><v>0</v></c>";
    rows += "</row>";
  }
  const std::string sst =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<si><t>" + std::string(1000, 'w') + "</t></si></sst>";
  const std::string big = sheets::testing::MakeXlsx({{"Big", sheets::testing::SheetXml(rows)}}, sst);
  // The workbook must pass the 32 MiB file check, or the error below would come from the upload
  // size and not from the converted body.
  ASSERT_LT(big.size(), kMaxImportFileBytes);

  // The good file comes last, so it is imported only if both failures before it leave the rest of
  // the request running.
  const auto out = outcomes(post(ta, {file("huge.txt", std::string(kMaxImportFileBytes + 1, 'x')),
                                      file("big.xlsx", big), file("fine.md", "# Fine")}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["error"], "file too large (max 32MB)");
  EXPECT_EQ(out[1]["error"], "note too large");
  EXPECT_EQ(out[2]["kind"], "note");
  EXPECT_EQ(count_notes(), 1);
}

// One request carries at most 512 MiB: the route's body limit, answered
// from the declared length before the body is read.
TEST_P(NotesImport, RequestsOverTheBodyLimitAreRefused) {
  if (!is_sqlite()) GTEST_SKIP() << "the limit does not depend on the engine";
  EXPECT_EQ(app->body_limit("POST", "/api/notes/import"), kMaxImportRequestBytes);
  // A raw connection lets the test declare a length it never sends. Going through post() would
  // mean building more than 512 MiB in memory.
  mq::test::Conn conn(port, 40000);
  ASSERT_TRUE(conn.ok());
  // Headers alone go out, with a length one byte over the limit. A server that waited for the body
  // would not answer with 413 here.
  ASSERT_TRUE(conn.send(fmt::format(
      "POST /api/notes/import HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: authToken={}\r\n"
      "Sec-Fetch-Site: same-origin\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: {}\r\n\r\n",
      ta, kMaxImportRequestBytes + 1)));
  auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, err("request body too large"));
}

TEST(NotesImportTitle, FirstHeadingOrLineAndExtensions) {
  struct Case {
    std::string text, want;
  };
  // A lone # strips to nothing and is passed over, while ## loses one # and leaves "#" as the
  // title. Indentation does not hide a list marker, so the tab before -x still marks a line to
  // skip. No space is needed after the #: "###Three" gives "##Three".
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"#\n##\n- a\n|b|\n", "#"},
           {"  # Head  \n", "Head"},
           {"\r\n\t-x\n  text\r\n", "text"},
           {"###Three", "##Three"},
       }) {
    EXPECT_EQ(firstHeadingOrLine(c.text), c.want) << c.text;
  }
  // The dot belongs to the directory part, so the last path element "c" has no extension.
  EXPECT_EQ(importExtension("a.b/c"), "");
  EXPECT_EQ(importExtension("Report.DOCX"), ".docx");
  EXPECT_EQ(importExtension("noext"), "");
  // With no text to take a title from, the name is used and loses its last extension alone.
  EXPECT_EQ(importTitle("a.tar.gz", ""), "a.tar");
  // The é occupies bytes 3 and 4. A limit of 3 falls inside it and drops it whole, while a limit
  // of 4 keeps it.
  EXPECT_EQ(cutUtf8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cutUtf8("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

// ---- Guide note ----------------------------------------------------------------

// Every account but the owner meets the guide read-only, first in its notes.
TEST_P(NotesImport, GuideNoteIsSharedReadOnlyAndStaysDeleted) {
  // Admin rights are cleared for everyone and then given to Carol, so the seed has a single admin
  // to make the owner and the result does not depend on how the accounts were set up.
  ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ?", {false}));
  ASSERT_TRUE(db::current()->exec("UPDATE users SET is_admin = ? WHERE email = ?", {true, carol}));
  db::SeedMarkdownGuideNote();
  auto g = db::current()->query_row("SELECT id, email FROM notes WHERE title = 'Markdown Formatting Guide'");
  ASSERT_TRUE(g);
  const int64_t guide = g->int64(0);
  EXPECT_EQ(g->text(1), carol);
  // Both notes are created after the guide, yet the page must list the guide ahead of them.
  auto own = CreateNoteKind(alice, "Alice's own", "mine", "note", 0, {});
  auto bobs = CreateNoteKind(bob, "Bob's own", "his", "note", 0, {});
  ASSERT_TRUE(own && bobs);

  for (const auto& [token, email] : {std::pair{ta, alice}, std::pair{tb, bob}}) {
    SCOPED_TRACE(email);
    auto page = as(token, "GET", "/notes");
    ASSERT_EQ(page.status, 200);
    // The notes page carries its list as JSON inside the HTML, so the offsets of the two titles
    // give their order.
    const size_t at_guide = page.body.find("\"title\":\"Markdown Formatting Guide\"");
    const size_t at_own = page.body.find(email == alice ? "\"title\":\"Alice's own\"" : "\"title\":\"Bob's own\"");
    // Both titles must be found before the offsets are compared: npos is the largest size_t, so a
    // missing own note would otherwise pass the less-than check.
    ASSERT_NE(at_guide, std::string::npos);
    ASSERT_NE(at_own, std::string::npos);
    EXPECT_LT(at_guide, at_own);

    auto got = as(token, "GET", fmt::format("/api/notes/get?id={}", guide));
    ASSERT_EQ(got.status, 200) << got.body;
    auto v = json::parse_first(got.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["owner_email"], carol);
    EXPECT_EQ((*v)["can_edit"], false);
    EXPECT_EQ((*v)["shared"], true);
    EXPECT_EQ((*v)["body"], db::markdownGuideText());

    // Doubled braces are literal ones for fmt, so with id 7 the body is {"id":7,"title":"mine
    // now"}.
    auto upd = as(token, "POST", "/api/notes/update", fmt::format(R"({{"id":{},"title":"mine now"}})", guide));
    EXPECT_EQ(upd.status, 403);
    EXPECT_EQ(upd.body, err("You can view but not edit this note"));

    auto ver = as(token, "GET", fmt::format("/api/notes/versions?id={}", guide));
    ASSERT_EQ(ver.status, 200) << ver.body;
    auto vv = json::parse_first(ver.body);
    ASSERT_TRUE(vv && (*vv)["versions"].is_array()) << ver.body;
    // Reading the history is allowed to a viewer. The count of one also shows that the update
    // refused just above recorded no version, in Alice's pass and again in Bob's.
    EXPECT_EQ((*vv)["versions"].size(), 1u);
  }

  // The owner deletes it; the seed that runs at the next start creates
  // nothing.
  auto del = as(tc, "POST", fmt::format("/api/notes/delete?id={}", guide));
  EXPECT_EQ(del.status, 200) << del.body;
  // The seed must not take the missing note as a sign that it has never run, or a deleted guide
  // would come back.
  db::SeedMarkdownGuideNote();
  auto left = db::current()->query_row("SELECT COUNT(*) FROM notes WHERE title = 'Markdown Formatting Guide'");
  ASSERT_TRUE(left);
  // Zero shows both that the delete removed the row and that the second seed did not add another.
  EXPECT_EQ(left->int64(0), 0);
}

MQ_DB_ENGINES(NotesImport);

}  // namespace
}  // namespace mq::notes
