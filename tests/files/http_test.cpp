// The files endpoints and the viewer page through the whole application over
// real HTTP on both engines, with four accounts signed in: the owner of the
// files, an editor and a reader of its shares, and a stranger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/auth.h"
#include "core/crypto.h"
#include "files/api.h"
#include "files/handlers.h"
#include "files/leases.h"
#include "files/shares.h"
#include "files/store.h"
#include "http/client.h"
#include "notes/folders.h"
#include "server/live_app.h"
#include "sheets/csv.h"
#include "sheets/docx.h"
#include "sheets/sheets.h"

namespace mq::files {
namespace {

// Appears both in the part separators and in the Content-Type header, which must agree. Part data
// must not contain it after a line break and two dashes, or the part would end early.
constexpr const char* kBoundary = "zqFilesBoundary7";
constexpr const char* kText = "text/plain; charset=utf-8";

// The expected error body, with the line feed the server adds. The message goes in unescaped.
std::string err(const std::string& t) { return R"({"error":")" + t + "\"}\n"; }

// An empty filename makes the part an ordinary form field such as folder_id, and an empty type
// leaves out the part's Content-Type header.
struct Part {
  std::string field, filename, type, data;
};
// Builds a part up to and including the blank line that ends its headers. It is separate from
// multipart() so the size limit test can send a head and then stream the data behind it.
std::string partHead(const Part& p) {
  std::string h = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
  if (!p.filename.empty()) h += "; filename=\"" + p.filename + "\"";
  h += "\r\n";
  if (!p.type.empty()) h += "Content-Type: " + p.type + "\r\n";
  return h + "\r\n";
}
// The line break after each part's data belongs to the next separator and not to the data. The
// last separator has two more dashes, which mark the end of the form.
std::string multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) b += partHead(p) + p.data + "\r\n";
  return b + "--" + kBoundary + "--\r\n";
}

// Reads in binary mode so that no line ending in the packed formats is changed. A file that cannot
// be opened gives an empty string.
std::string readFixture(const char* name) {
  std::ifstream in(std::filesystem::path(MQ_SHEETS_TESTDATA) / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// These helpers are plain functions, so the test needs neither the application nor a database.
TEST(FileNames, ContentTypeDownloadNameAndSanitizing) {
  struct {
    const char* name;
    const char* type;
  } types[] = {
      {"Shot.PNG", "image/png"},
      {"notes.Markdown", "text/plain; charset=utf-8"},
      {"a.tar.ZIP", "application/zip"},
      {"photo.jpeg", "image/jpeg"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"dir.png/file", "application/octet-stream"},  // a '/' ends the search
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // Only the last extension counts, in either case: "a.tar.ZIP" is a zip. A name with no
  // extension, or with nothing after its dot, falls back to application/octet-stream.
  for (const auto& c : types) EXPECT_EQ(contentTypeForName(c.name), c.type) << c.name;

  UserFile f;
  f.Name = "Plan";
  f.Ext = "zqdoc";
  EXPECT_EQ(downloadName(f), "Plan.zqdoc");
  // With no extension the name must come back without a trailing dot.
  f.Ext.clear();
  EXPECT_EQ(downloadName(f), "Plan");
  // The quote, backslash, CR, LF and tab are dropped, not replaced, since they could end or split
  // the quoted filename in a header. Letters outside ASCII are kept.
  EXPECT_EQ(sanitizeFilename("a\"b\\c\r\nd\te.txt"), "abcde.txt");
  EXPECT_EQ(sanitizeFilename("Grüße.pdf"), "Grüße.pdf");
}

// Starts the application through LiveApp and signs in four accounts. The helpers send requests as
// one of them and read the result from the reply or straight from the database.
class FilesHTTP : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // A failed ASSERT in the base set-up only returns from that function, so without this check
    // the code below would go on with an application that did not start.
    if (HasFatalFailure()) return;
    // Attachments go below this test's own temporary directory, apart from those of other tests.
    cfg.AttachmentDir = (dir.path() / "att").string();
    for (const auto* u : {&owner, &editor, &reader, &stranger}) {
      ASSERT_TRUE(add_user(*u));
      // The session is issued directly, with no login request; its token is kept under the address
      // for the request helpers.
      auto t = auth::IssueSession(*u, false, cfg);
      ASSERT_TRUE(t) << t.error().message();
      tokens[*u] = *t;
    }
  }

  // The address must be one of the four from SetUp: looking up any other in the map would add an
  // empty token and send the request with that.
  mq::test::RawResponse get(const std::string& who, const std::string& target) {
    return as(tokens[who], "GET", target);
  }
  mq::test::RawResponse post(const std::string& who, const std::string& target, const std::string& body) {
    return as(tokens[who], "POST", target, body);
  }
  // Builds the request itself because the Content-Type has to name the boundary. The session
  // travels in the authToken cookie, and query is added to the path as given, so it needs its own
  // question mark.
  mq::test::RawResponse upload(const std::string& who, const std::string& body, const std::string& query = "") {
    return call("POST", "/api/files/upload" + query,
                {{"Cookie", "authToken=" + tokens[who]},
                 {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                body);
  }
  // Bad JSON records a failure and yields a default Value, so the calling test runs on and reports
  // its own mismatches too.
  json::Value parse(const mq::test::RawResponse& r) {
    auto v = json::parse_first(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }
  // A new doc or sheet of the owner through the create endpoint.
  int64_t create(const std::string& name, const std::string& kind, const std::string& body, int64_t folder = 0) {
    // Building the request as a JSON value gets quotes and markup in the body escaped, so tests
    // can pass HTML as it is.
    json::Value v = json::Value::object();
    v["name"] = name;
    v["kind"] = kind;
    v["body"] = body;
    v["folder_id"] = folder;
    auto r = post(owner, "/api/files/create", json::dump(v));
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // gets id 0 if the reply has none.
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).value("id", int64_t(0));
  }
  // Uploads one file as the owner and returns the id from its single outcome, or 0 if the outcome
  // holds an error and no id.
  int64_t uploadOne(const std::string& name, const std::string& data, const std::string& type = "") {
    auto r = upload(owner, multipart({{"files", name, type, data}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    return v["outcomes"][0].value("id", int64_t(0));
  }
  std::string column(const std::string& col, int64_t id) {
    auto r = pool().query_row("SELECT " + col + " FROM user_files WHERE id = ?", {id});
    return r ? r->text(0) : "<none>";
  }
  std::string id_json(int64_t id) { return "{\"id\":" + std::to_string(id) + "}"; }

  std::string owner = "owner@x.test", editor = "editor@x.test", reader = "reader@x.test",
              stranger = "stranger@x.test";
  std::map<std::string, std::string> tokens;
  mq::test::TempDir dir;
};

// The rows act on one document in order. The downloads expect the first body, so they must stay
// ahead of the editor's update. The stranger gets 404 on the file endpoints but 403 on shares.
// Convert answers 404 to the reader and the editor as well, and only the owner learns that the
// document is not an upload.
TEST_P(FilesHTTP, AccessMatrix) {
  const int64_t d = create("Plan", "doc", "<p>hello</p>");
  ASSERT_TRUE(SetFileShares(owner, d, {{0, editor, true}, {0, reader, false}}));
  const std::string q = "?id=" + std::to_string(d);
  const std::string idb = id_json(d);
  const std::string ro = err("Read-only: shared by the owner without edit rights");
  const std::string nf = err("File not found");
  struct Case {
    std::string who, method, target, body;
    int status;
    std::string reply;  // "" = not compared
  } cases[] = {
      {stranger, "GET", "/api/files/get" + q, "", 404, nf},
      {stranger, "GET", "/api/files/download/" + std::to_string(d), "", 404, "File not found\n"},
      {stranger, "GET", "/api/files/preview" + q, "", 404, nf},
      {stranger, "POST", "/api/files/update", R"({"id":)" + std::to_string(d) + R"(,"body":"x"})", 404, nf},
      {stranger, "POST", "/api/files/rename", R"({"id":)" + std::to_string(d) + R"(,"name":"x"})", 404, nf},
      {stranger, "POST", "/api/files/delete", idb, 404, nf},
      {stranger, "POST", "/api/files/set-folder", R"({"file_id":)" + std::to_string(d) + "}", 404, nf},
      {stranger, "POST", "/api/files/convert", R"({"id":)" + std::to_string(d) + R"(,"kind":"doc"})", 404, nf},
      {stranger, "GET", "/api/files/shares" + q, "", 403, err("Only the file owner can manage sharing")},
      {reader, "GET", "/api/files/download/" + std::to_string(d), "", 200, "<p>hello</p>"},
      {reader, "GET", "/api/files/preview" + q, "", 400, err("Not a sheet")},
      {reader, "POST", "/api/files/update", R"({"id":)" + std::to_string(d) + R"(,"body":"x"})", 403, ro},
      {reader, "POST", "/api/files/rename", R"({"id":)" + std::to_string(d) + R"(,"name":"x"})", 403, ro},
      {reader, "POST", "/api/files/delete", idb, 403, ro},
      {reader, "POST", "/api/files/set-folder", R"({"file_id":)" + std::to_string(d) + "}", 403, ro},
      {reader, "POST", "/api/files/convert", R"({"id":)" + std::to_string(d) + R"(,"kind":"doc"})", 404, nf},
      {reader, "GET", "/api/files/shares" + q, "", 403, err("Only the file owner can manage sharing")},
      {editor, "GET", "/api/files/download/" + std::to_string(d), "", 200, "<p>hello</p>"},
      {editor, "POST", "/api/files/update", R"({"id":)" + std::to_string(d) + R"(,"body":"<p>edited</p>"})", 200,
       "{\"success\":true}\n"},
      {editor, "POST", "/api/files/rename", R"({"id":)" + std::to_string(d) + R"(,"name":" Plan B.zqdoc "})", 200,
       "{\"success\":true}\n"},
      {editor, "POST", "/api/files/delete", idb, 403, err("Only the owner can delete this file")},
      {editor, "POST", "/api/files/set-folder", R"({"file_id":)" + std::to_string(d) + "}", 403,
       err("Only the owner can move this file")},
      {editor, "POST", "/api/files/convert", R"({"id":)" + std::to_string(d) + R"(,"kind":"doc"})", 404, nf},
      {editor, "GET", "/api/files/shares" + q, "", 403, err("Only the file owner can manage sharing")},
      {owner, "POST", "/api/files/convert", R"({"id":)" + std::to_string(d) + R"(,"kind":"doc"})", 400,
       err("Only uploads can be converted")},
      {owner, "GET", "/api/files/preview" + q, "", 400, err("Not a sheet")},
      {owner, "POST", "/api/files/set-folder", R"({"file_id":)" + std::to_string(d) + R"(,"folder_id":0})", 200,
       "{\"success\":true}\n"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the checks below have the same line for each row.
    SCOPED_TRACE(c.who + " " + c.target + " " + c.body);
    auto r = c.method == "GET" ? get(c.who, c.target) : post(c.who, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    // Holds for both error forms, the JSON object and the bare line from the download endpoint.
    if (r.status >= 400) EXPECT_EQ(r.header("Content-Type"), kText);
  }
  // The editor's save and rename keep the owner.
  EXPECT_EQ(column("email", d), owner);
  EXPECT_EQ(column("body", d), "<p>edited</p>");
  // The new name was sent as " Plan B.zqdoc ": the spaces and the document extension are taken off
  // before it is stored.
  EXPECT_EQ(column("name", d), "Plan B");

  // A reader's get has the body and the flags.
  auto g = get(reader, "/api/files/get" + q);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.header("Content-Type"), "application/json");
  auto v = parse(g);
  EXPECT_EQ(v.value("body", ""), "<p>edited</p>");
  EXPECT_EQ(v.value("email", ""), owner);
  // The default given to value() is the opposite of what is expected, so a flag missing from the
  // reply fails the check as well.
  EXPECT_FALSE(v.value("can_edit", true));
  EXPECT_FALSE(v.value("is_owner", true));
  EXPECT_TRUE(v.value("shared", false));
  // The location of the content on the server's disk must not reach a client.
  EXPECT_FALSE(v.contains("storage_path"));
  auto e = parse(get(editor, "/api/files/get" + q));
  EXPECT_TRUE(e.value("can_edit", false));
  auto o = parse(get(owner, "/api/files/get" + q));
  EXPECT_TRUE(o.value("is_owner", false));
  EXPECT_EQ(get(owner, "/api/files/get?id=x").body, err("Invalid ID"));

  // The owner deletes; the row goes.
  auto del = post(owner, "/api/files/delete", idb);
  EXPECT_EQ(del.status, 200) << del.body;
  // The document was the only file, so an empty table shows that the row was removed and not just
  // hidden.
  EXPECT_EQ(count("user_files"), 0);
}

// The delegation row lets the stranger act for the owner with the read permission alone, and the
// email parameter in the query chooses whom to act for.
TEST_P(FilesHTTP, ReadDelegateCannotChange) {
  ASSERT_TRUE(pool().exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?)",
                          {owner, stranger, R"(["read"])"}));
  const int64_t d = create("Plan", "doc", "text");
  const std::string q = "?email=" + owner;
  const std::string idb = id_json(d);
  for (const char* path : {"/api/files/create", "/api/files/update", "/api/files/rename", "/api/files/delete",
                           "/api/files/set-folder", "/api/files/convert", "/api/files/set-shares"}) {
    SCOPED_TRACE(path);
    // One body serves the seven endpoints although it lacks the file_id and shares fields that two
    // of them take. The reply is still 403, so the missing permission is reported ahead of a fault
    // in the body.
    auto r = post(stranger, path + q, R"({"id":)" + std::to_string(d) + R"(,"name":"Z","kind":"doc","body":"z"})");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("delegation does not grant permission: edit"), std::string::npos) << r.body;
  }
  auto up = upload(stranger, multipart({{"files", "a.txt", "", "x"}}), q);
  EXPECT_EQ(up.status, 403);
  // The one row is the document made above; neither the create nor the upload left another.
  EXPECT_EQ(count("user_files"), 1);
  EXPECT_EQ(column("body", d), "text");
  // Reading acts for the delegator.
  auto g = get(stranger, "/api/files/get" + q + "&id=" + std::to_string(d));
  EXPECT_EQ(g.status, 200) << g.body;
}

TEST_P(FilesHTTP, UploadOutcomesTypesAndFolders) {
  auto folder = notes::CreateNoteFolder(owner, "Docs", 0);
  ASSERT_TRUE(folder);
  auto foreign = notes::CreateNoteFolder(stranger, "Theirs", 0);
  ASSERT_TRUE(foreign);
  // This folder did belong to the owner but is deleted before use, so its id is well formed and
  // refers to nothing live.
  auto gone = notes::CreateNoteFolder(owner, "Gone", 0);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(notes::DeleteNoteFolderTree(owner, *gone));

  // Four parts give three outcomes, in the order the files were sent: folder_id is a form field
  // and applies to the files sent with it.
  auto r = upload(owner, multipart({{"folder_id", "", "", std::to_string(*folder)},
                                    {"files", "Shot.PNG", "application/octet-stream", "\x89PNG"},
                                    {"files", "notes.txt", "", "hi"},
                                    {"files", "data.bin", "application/x-custom", "bin"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r);
  ASSERT_EQ(v["outcomes"].size(), 3u);
  const auto& out = v["outcomes"];
  EXPECT_EQ(out[0].value("filename", ""), "Shot.PNG");
  EXPECT_FALSE(out[0].contains("error"));
  const int64_t png = out[0].value("id", int64_t(0));
  EXPECT_EQ(column("content_type", png), "image/png");
  EXPECT_EQ(column("content_type", out[1].value("id", int64_t(0))), "text/plain; charset=utf-8");
  EXPECT_EQ(column("content_type", out[2].value("id", int64_t(0))), "application/x-custom");
  EXPECT_EQ(column("folder_id", png), std::to_string(*folder));

  // A foreign or deleted folder lands in Home (no folder), listed there.
  for (int64_t f : {*foreign, *gone}) {
    SCOPED_TRACE(f);
    auto u = upload(owner, multipart({{"folder_id", "", "", std::to_string(f)}, {"files", "x.csv", "", "a,b"}}));
    ASSERT_EQ(u.status, 200) << u.body;
    int64_t id = parse(u)["outcomes"][0].value("id", int64_t(0));
    ASSERT_NE(id, 0) << u.body;
    // COALESCE turns a null folder into 0, so both ways of storing "no folder" read the same.
    EXPECT_EQ(column("COALESCE(folder_id, 0)", id), "0");
    auto list = parse(get(owner, "/api/files/list"));
    bool listed = false;
    for (const auto& x : list["files"]) listed = listed || x.value("id", int64_t(0)) == id;
    EXPECT_TRUE(listed);
  }
  // The same for a created document.
  int64_t doc = create("Elsewhere", "doc", "x", *foreign);
  EXPECT_EQ(column("COALESCE(folder_id, 0)", doc), "0");

  // Bodies up to 1 GiB reach the handler; the HTTP layer answers 413 beyond.
  EXPECT_EQ(app->body_limit("POST", "/api/files/upload"), kUploadBodyLimit);
  EXPECT_EQ(kUploadBodyLimit, size_t(1) << 30);

  // A well-formed form without a file and a body that is no form at all are both 400, with
  // different messages.
  auto none = upload(owner, multipart({{"folder_id", "", "", "0"}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, err("No files"));
  auto garbled = upload(owner, "this is not multipart at all");
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(garbled.body, err("Invalid upload (max 100MB)"));
}

// The part limit does not depend on the engine: SQLite only.
class FilesUploadLimit : public FilesHTTP {};

// The part over the limit comes first on purpose: its data has to be read to the end for the next
// part to be found, and its failure must not spoil that one.
TEST_P(FilesUploadLimit, OnePartOverTheLimit) {
  // Two parts streamed from a small buffer: one byte over the limit, then
  // exactly the limit.
  const std::string chunk(1 << 20, 'z');
  const std::vector<std::pair<std::string, size_t>> parts = {{"big.bin", kMaxUploadPartBytes + 1},
                                                             {"max.bin", kMaxUploadPartBytes}};
  uint64_t total = 0;
  // Content-Length goes out before the data, so the size is added up beforehand: head, data and
  // two bytes of line break for each part, then the closing separator of 22 bytes. A sum that
  // differs from what is sent would leave the server waiting or cut the form short.
  for (const auto& [name, size] : parts) total += partHead({"files", name, "", ""}).size() + size + 2;
  const std::string tail = std::string("--") + kBoundary + "--\r\n";
  total += tail.size();
  mq::test::Conn conn(port, 120000);
  ASSERT_TRUE(conn.ok());
  // The request is written by hand because the body follows in pieces. Sec-Fetch-Site marks it as
  // coming from the application's own page.
  ASSERT_TRUE(conn.send("POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n"
                        "Cookie: authToken=" + tokens[owner] +
                        "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                        "\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n"));
  for (const auto& [name, size] : parts) {
    ASSERT_TRUE(conn.send(partHead({"files", name, "", ""})));
    // Sends the one chunk of 1,048,576 bytes again and again and a shorter piece at the end, so
    // the test never holds a whole part in memory.
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, chunk.size());
      ASSERT_TRUE(conn.send(std::string_view(chunk).substr(0, n)));
      left -= n;
    }
    ASSERT_TRUE(conn.send("\r\n"));
  }
  ASSERT_TRUE(conn.send(tail));
  auto r = conn.read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = parse(*r);
  ASSERT_EQ(v["outcomes"].size(), 2u);
  // The request as a whole succeeds with 200; the refusal is found only in the outcome of the part
  // concerned, which then has no id.
  EXPECT_EQ(v["outcomes"][0].value("error", ""), "file too large (max 100MB)");
  EXPECT_FALSE(v["outcomes"][0].contains("id"));
  const int64_t id = v["outcomes"][1].value("id", int64_t(0));
  ASSERT_NE(id, 0);
  EXPECT_EQ(count("user_files"), 1);
  EXPECT_EQ(column("size", id), std::to_string(kMaxUploadPartBytes));
  std::error_code ec;
  // With an error code argument file_size does not throw: a missing file gives the largest
  // possible number, and the comparison fails as it should.
  EXPECT_EQ(std::filesystem::file_size(column("storage_path", id), ec), kMaxUploadPartBytes);
}

// Covers three sources of content: a document's text, a workbook kept as base64 in a sheet's body,
// and an upload stored as a file on disk.
TEST_P(FilesHTTP, Download) {
  const int64_t d = create("Plan", "doc", "# Plan\n");
  auto r = get(owner, "/api/files/download/" + std::to_string(d));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# Plan\n");
  EXPECT_EQ(r.header("Content-Type"), "text/markdown");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Plan.zqdoc\"");
  // Keeps a browser from guessing another type from the content and treating a stored file as
  // something else.
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  // The bytes need not be a real workbook. They are stored behind the prefix as base64, and the
  // download must give back the decoded bytes without opening them.
  const std::string workbook = "PK\x03\x04 not really a workbook";
  const int64_t s = create("Grid", "sheet", std::string(sheets::kXlsxBodyPrefix) + crypto::base64_encode(workbook));
  auto sr = get(owner, "/api/files/download/" + std::to_string(s));
  EXPECT_EQ(sr.body, workbook);
  EXPECT_EQ(sr.header("Content-Disposition"), "attachment; filename=\"Grid.zqsheet\"");

  const std::string bytes(70000, 'q');
  const int64_t u = uploadOne("report.pdf", bytes);
  auto ur = get(owner, "/api/files/download/" + std::to_string(u));
  EXPECT_EQ(ur.status, 200);
  EXPECT_EQ(ur.body, bytes);
  EXPECT_EQ(ur.header("Content-Type"), "application/pdf");

  // A name with a quote, a backslash, CR and LF gives one clean field.
  auto rn = post(owner, "/api/files/rename", R"({"id":)" + std::to_string(u) + R"(,"name":"a\"b\\c\r\nd"})");
  ASSERT_EQ(rn.status, 200) << rn.body;
  auto nr = get(owner, "/api/files/download/" + std::to_string(u));
  EXPECT_EQ(nr.status, 200);
  // A line break that got into the header would end it and start another, hence the count as well
  // as the value. The extension is kept apart from the name, so the rename does not lose ".pdf".
  EXPECT_EQ(nr.count("Content-Disposition"), 1);
  EXPECT_EQ(nr.header("Content-Disposition"), "attachment; filename=\"abcd.pdf\"");

  // Only the content is removed and the row stays, which is why the answer is 410 and not 404.
  std::filesystem::remove(column("storage_path", u));
  auto missing = get(owner, "/api/files/download/" + std::to_string(u));
  EXPECT_EQ(missing.status, 410);
  EXPECT_EQ(missing.body, "File content missing\n");
  EXPECT_EQ(missing.header("Content-Type"), kText);

  EXPECT_EQ(get(owner, "/api/files/download/abc").body, err("Invalid ID"));
}

TEST_P(FilesHTTP, CreateUpdateRenameSetFolder) {
  auto pdf = post(owner, "/api/files/create", R"({"name":"x","kind":"pdf"})");
  EXPECT_EQ(pdf.status, 400);
  EXPECT_EQ(pdf.body, err("kind must be doc or sheet"));
  // Valid JSON is not enough: the body must be an object, and its fields must have the right type,
  // so a number as the name is refused too.
  EXPECT_EQ(post(owner, "/api/files/create", "[1,2]").body, err("Invalid request"));
  EXPECT_EQ(post(owner, "/api/files/create", R"({"name":5,"kind":"doc"})").body, err("Invalid request"));

  // Script and handlers are gone in SQL, on create and on update.
  const std::string evil = R"x(<p onclick="steal()">hi</p><script>alert(1)</script>)x";
  const int64_t d = create("Plan", "doc", evil);
  // The paragraph loses its onclick attribute but keeps its text, while the script element goes
  // together with what is inside it.
  EXPECT_EQ(column("body", d), "<p>hi</p>");
  json::Value up = json::Value::object();
  up["ID"] = d;  // keys match without regard to case
  up["name"] = "Plan.zqdoc";
  up["body"] = evil + "<p>more</p>";
  auto u = post(owner, "/api/files/update", json::dump(up));
  EXPECT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(column("body", d), "<p>hi</p><p>more</p>");
  // The extension in the name sent with the save is taken off, as it is on a rename.
  EXPECT_EQ(column("name", d), "Plan");

  auto theirs = notes::CreateNoteFolder(stranger, "Theirs", 0);
  ASSERT_TRUE(theirs);
  auto sf = post(owner, "/api/files/set-folder",
                 R"({"file_id":)" + std::to_string(d) + R"(,"folder_id":)" + std::to_string(*theirs) + "}");
  // Moving a file to a foreign folder is an error, unlike upload and create, which fall back to no
  // folder.
  EXPECT_EQ(sf.status, 400);
  EXPECT_EQ(sf.body, err("folder not found"));
  // Without the spaces and the extension nothing is left of " .zqdoc ", and an empty name is
  // refused.
  EXPECT_EQ(post(owner, "/api/files/rename", R"({"id":)" + std::to_string(d) + R"(,"name":" .zqdoc "})").body,
            err("Name required"));
  EXPECT_EQ(post(owner, "/api/files/update", R"({"id":0})").body, err("Invalid request"));

  // A sheet save in the workbook form must decode.
  const int64_t s = create("Grid", "sheet", "a,b\n");
  auto bad = post(owner, "/api/files/update",
                  R"({"id":)" + std::to_string(s) + R"(,"body":"xlsx:b64:!!notbase64","encoding":"xlsx"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, err("Malformed sheet payload"));
  // The payload is checked before anything is written, so the refused save leaves the earlier text
  // in place.
  EXPECT_EQ(column("body", s), "a,b\n");

  // An upload cannot be saved as a document.
  const int64_t f = uploadOne("a.txt", "x");
  EXPECT_EQ(post(owner, "/api/files/update", R"({"id":)" + std::to_string(f) + R"(,"body":"y"})").body,
            err("Save failed"));

  // One byte over 1 MiB: one 413 object and nothing more.
  std::string big = R"({"id":)" + std::to_string(d) + R"(,"body":")";
  // The 2 stands for the closing quote and brace. With a one-digit id the opening text has 16
  // characters, so the filler is 1,048,559 long and the total is 16 + 1,048,559 + 2 = 1,048,577,
  // one more than 1 MiB.
  big += std::string(kMaxJSONBody + 1 - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), size_t(kMaxJSONBody + 1));
  auto tl = post(owner, "/api/files/update", big);
  EXPECT_EQ(tl.status, 413);
  EXPECT_EQ(tl.body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(column("body", d), "<p>hi</p><p>more</p>");
}

// Owner and editor send the same save. The lease decides, not the ownership: the owner is refused
// with the holder's address, and the editor's save goes through.
TEST_P(FilesHTTP, SaveOfALeasedSharedDoc) {
  const int64_t d = create("Plan", "doc", "<p>v1</p>");
  ASSERT_TRUE(SetFileShares(owner, d, {{0, editor, true}}));
  ASSERT_TRUE(AcquireFileLease(d, editor));
  auto r = post(owner, "/api/files/update", R"({"id":)" + std::to_string(d) + R"(,"body":"<p>v2</p>"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("\"holder\":\"editor@x.test\""), std::string::npos);
  // The lease is checked before the write, so the refused save changed nothing.
  EXPECT_EQ(column("body", d), "<p>v1</p>");
  auto ok = post(editor, "/api/files/update", R"({"id":)" + std::to_string(d) + R"(,"body":"<p>v2</p>"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(column("body", d), "<p>v2</p>");
}

TEST_P(FilesHTTP, Convert) {
  // Converts as the owner; the request from another account further down is written out instead.
  auto convert = [&](int64_t id, const std::string& kind) {
    return post(owner, "/api/files/convert", R"({"id":)" + std::to_string(id) + R"(,"kind":")" + kind + "\"}");
  };
  const int64_t md = uploadOne("notes.MD", "# Title\n\nSome *text*");
  // Asking for the wrong kind must leave the upload as it was, since the next call converts the
  // same id.
  auto wrong = convert(md, "sheet");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, err(".md/.txt convert to doc"));
  auto r = convert(md, "doc");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r);
  EXPECT_EQ(v.value("kind", ""), "doc");
  EXPECT_TRUE(v.value("success", false));
  // The result is a new row with its own id, so a client has to go on with the id from this reply;
  // the old one no longer exists.
  const int64_t nd = v.value("id", int64_t(0));
  EXPECT_EQ(column("name", nd), "notes");
  EXPECT_EQ(column("kind", nd), "doc");
  EXPECT_EQ(column("body", nd), "# Title\n\nSome *text*");
  EXPECT_EQ(column("id", md), "<none>");  // the upload row is gone

  // The expected bodies come from the same converters the sheets code offers, so these rows check
  // that the endpoint picks the right one and stores its result. A .docx also passes through the
  // document sanitizer after its conversion.
  struct Case {
    std::string name, bytes, kind, body;
  } cases[] = {
      {"Budget.csv", "a, b,\"c\"\n\n1,2,3\n", "sheet", sheets::normalizeCsv("a, b,\"c\"\n\n1,2,3\n").value()},
      {"doc.docx", readFixture("doc.docx"), "doc",
       SanitizeDocHTML(sheets::DocxToMarkdown(readFixture("doc.docx")).value())},
      {"budget.xlsx", readFixture("budget.xlsx"), "sheet", sheets::XlsxToCsv(readFixture("budget.xlsx")).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty fixture would make the comparison below meaningless, so the test stops here.
    ASSERT_FALSE(c.bytes.empty());
    const int64_t id = uploadOne(c.name, c.bytes);
    auto cr = convert(id, c.kind);
    ASSERT_EQ(cr.status, 200) << cr.body;
    const int64_t nid = parse(cr).value("id", int64_t(0));
    EXPECT_EQ(column("kind", nid), c.kind);
    EXPECT_EQ(column("body", nid), c.body);
  }
  const int64_t pdf = uploadOne("scan.pdf", "%PDF-1.4");
  // The type is judged by the file's name: .pdf has no converter at all, while .csv has one but
  // for the other kind only.
  EXPECT_EQ(convert(pdf, "doc").body, err("This file type cannot be converted (use .md .txt .docx .csv .xlsx)"));
  const int64_t csv = uploadOne("x.csv", "a");
  EXPECT_EQ(convert(csv, "doc").body, err(".csv converts to sheet"));
  auto foreign = post(stranger, "/api/files/convert", R"({"id":)" + std::to_string(pdf) + R"(,"kind":"doc"})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, err("File not found"));
  // Neither the unsupported conversion nor the stranger's request removed the upload.
  EXPECT_NE(column("id", pdf), "<none>");
}

// The reader sends the same preview request before and after the share, so the change from 404 to
// 200 comes from the share alone.
TEST_P(FilesHTTP, PreviewAndList) {
  const int64_t s = create("Grid", "sheet", "a,b\n1,2\n");
  auto r = get(reader, "/api/files/preview?id=" + std::to_string(s));
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(SetFileShares(owner, s, {{0, reader, false}}));
  r = get(reader, "/api/files/preview?id=" + std::to_string(s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, sheets::sheetXlsxPreview("a,b\n1,2\n", kFilePreviewRows).value());
  // The comparison above would also pass if both sides were empty tables; finding a cell rules
  // that out.
  EXPECT_NE(r.body.find("<td"), std::string::npos);

  // Create accepts this body although what follows the prefix is not base64. The preview then
  // answers 200 with an empty table, so a page that embeds it gets valid markup.
  const int64_t bad = create("Broken", "sheet", "xlsx:b64:%%%");
  auto b = get(owner, "/api/files/preview?id=" + std::to_string(bad));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "<table class=\"zq-sheet-preview\"></table>");
  EXPECT_EQ(get(owner, "/api/files/preview?id=zz").body, err("Invalid ID"));

  // A new account: no files, no folders.
  EXPECT_EQ(get(stranger, "/api/files/list").body, "{\"files\":[],\"folders\":null}\n");
  // The reader sees the shared sheet in every view.
  auto l = parse(get(reader, "/api/files/list?folder=abc"));
  ASSERT_EQ(l["files"].size(), 1u);
  // The list leaves out the bodies; a client fetches one through the get endpoint.
  EXPECT_FALSE(l["files"][0].contains("body"));
  ASSERT_TRUE(notes::CreateNoteFolder(owner, "Docs", 0));
  auto ol = parse(get(owner, "/api/files/list"));
  // The two files are Grid and Broken, both without a folder.
  EXPECT_EQ(ol["files"].size(), 2u);
  ASSERT_EQ(ol["folders"].size(), 1u);
  EXPECT_EQ(ol["folders"][0].value("name", ""), "Docs");
}

TEST_P(FilesHTTP, Shares) {
  const int64_t d = create("Plan", "doc", "x");
  const std::string q = "?id=" + std::to_string(d);
  auto none = get(owner, "/api/files/shares" + q);
  ASSERT_EQ(none.status, 200) << none.body;
  // With no shares the list is null, not an empty array. The users offered are the other accounts,
  // without the owner who asks.
  EXPECT_EQ(none.body, "{\"shares\":null,\"users\":[\"editor@x.test\",\"reader@x.test\",\"stranger@x.test\"]}\n");

  auto set = [&](const std::string& shares) {
    return post(owner, "/api/files/set-shares", R"({"id":)" + std::to_string(d) + R"(,"shares":)" + shares + "}");
  };
  // The address is stored trimmed and in lower case. The file_id of 99 inside the entry has no
  // effect, as the shares go to the document named by the request. An entry without can_edit is
  // read-only.
  auto s = set(R"([{"shared_with":" Editor@X.test ","can_edit":true,"file_id":99},{"shared_with":"reader@x.test"}])");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body, "{\"success\":true}\n");
  auto v = parse(get(owner, "/api/files/shares" + q));
  ASSERT_EQ(v["shares"].size(), 2u);
  EXPECT_EQ(v["shares"][0].value("shared_with", ""), "editor@x.test");
  EXPECT_TRUE(v["shares"][0].value("can_edit", false));
  EXPECT_EQ(v["shares"][1].value("shared_with", ""), "reader@x.test");
  EXPECT_FALSE(v["shares"][1].value("can_edit", true));

  auto star = set(R"([{"shared_with":"*"}])");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.body, err("wildcard sharing is not available for files"));
  auto unknown = set(R"([{"shared_with":"Nobody@X.test"}])");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, err("unknown user: nobody@x.test"));
  // Both refused requests left the two earlier shares in place, so a bad entry must be found
  // before the old list is dropped.
  EXPECT_EQ(count("file_shares"), 2);

  // The right to edit does not include the right to manage sharing, even for an account that holds
  // a share itself.
  auto bystander = post(editor, "/api/files/set-shares", R"({"id":)" + std::to_string(d) + R"(,"shares":[]})");
  EXPECT_EQ(bystander.status, 403);
  EXPECT_EQ(bystander.body, err("Only the file owner can manage sharing"));
  EXPECT_EQ(post(owner, "/api/files/set-shares", R"({"id":0,"shares":[]})").body, err("Invalid request"));
  EXPECT_EQ(set(R"([{"shared_with":7}])").body, err("Invalid request"));
  EXPECT_EQ(get(owner, "/api/files/shares?id=q").body, err("Invalid ID"));

  // Each call replaces the whole list, so an empty one takes back every share of the document.
  auto clear = set("[]");
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(count("file_shares"), 0);
}

// The name is made of markup characters, so the page shows whether it is escaped in the title and
// elsewhere.
TEST_P(FilesHTTP, ViewerPage) {
  const int64_t d = create("<b>&", "doc", "x");
  auto r = get(owner, "/files/view?id=" + std::to_string(d));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>&lt;b&gt;&amp; — FileQuill</title>"), std::string::npos) << r.body;
  // The unescaped name must appear nowhere in the page, which includes the JSON inside the script
  // element.
  EXPECT_EQ(r.body.find("<b>&"), std::string::npos);
  const std::string open = "<script type=\"application/json\" id=\"zq-file-config\">";
  auto at = r.body.find(open);
  ASSERT_NE(at, std::string::npos);
  auto end = r.body.find("</script>", at);
  // Cuts out the text between the tags. The opening tag is 52 characters long, so with at = 100
  // and end = 200 the JSON starts at 152 and is 48 long.
  auto cfgv = json::parse_first(r.body.substr(at + open.size(), end - at - open.size()));
  ASSERT_TRUE(cfgv);
  EXPECT_EQ(cfgv->value("id", int64_t(0)), d);
  EXPECT_EQ(cfgv->value("email", ""), owner);
  for (const char* js : {"/static/js/desktop-bridge.js", "/static/js/marked.min.js", "/static/js/zudirazav-host.js",
                         "/static/js/doc-editor.js", "/static/js/file-viewer.js"})
    EXPECT_NE(r.body.find(js), std::string::npos) << js;
  // Dark mode comes from the account's settings (on by default).
  EXPECT_NE(r.body.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  const std::string csp = r.header("Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'")) << csp;
  // The rule is added at the end of the policy and lets the page show frames from its own origin
  // and from blob: URLs.
  EXPECT_TRUE(csp.ends_with("; frame-src 'self' blob:")) << csp;

  auto bad = get(owner, "/files/view?id=0");
  // The viewer is a page and not an API endpoint, so its errors are bare lines of text without the
  // JSON object.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid file id\n");
  auto nf = get(stranger, "/files/view?id=" + std::to_string(d));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "File not found\n");
  EXPECT_EQ(nf.header("Content-Type"), kText);

  auto page = get(owner, "/files");
  EXPECT_EQ(page.status, 200);
  // The ids and the call are looked for as literal text, so renaming one in the page means
  // changing it here too.
  for (const char* part : {"id=\"files-breadcrumb\"", "id=\"files-grid\"", "id=\"files-drop-hint\"",
                           "/static/js/files.js", "zqFilesInit()"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
}

MQ_DB_ENGINES(FilesHTTP);
// Test bodies belong to the suite they are named for, so this one runs its single test and none of
// those of FilesHTTP. It is set up by hand to run on SQLite only.
INSTANTIATE_TEST_SUITE_P(Engines, FilesUploadLimit, ::testing::Values(::mq::test::Engine::SQLite),
                         ::mq::test::EngineName);

}  // namespace
}  // namespace mq::files
