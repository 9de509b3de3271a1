// The upload service against a recording loopback peer (exact bytes) and
// the real application (a chat upload and a long JSON POST, signed in).
#include "suite/upload_service.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "server/live_app.h"
#include "suite/proxy_fixture.h"

namespace mq::suite {
namespace {

using testing::RawUpstream;
using testing::Recorded;

TEST(UploadService, LooksJSONAndEscapeQuotes) {
  struct Case {
    std::string in;
    bool json;
  };
  // Blanks in front are skipped, then an object or array is wanted. A lone bracket is not enough,
  // and a quoted string does not count although it is valid JSON.
  for (const Case& c : std::vector<Case>{{"{}", true},
                                         {" \t\r\n[1]", true},
                                         {"[", false},
                                         {" a", false},
                                         {"", false},
                                         {"\n{", false},
                                         {"\"s\"", false}})
    EXPECT_EQ(looksJSON(c.in), c.json) << c.in;
  // Quotes and backslashes each get a backslash in front, so a"b\c grows from 5 to 7 characters.
  EXPECT_EQ(escapeQuotes(R"(a"b\c)"), R"(a\"b\\c)");
}

// Upload and Post against the recorder: what is sent and what comes back.
class UploadRecorder : public ::testing::Test {
 protected:
  // The handler reads status_line and answer when a request arrives, and the token function reads
  // token, so a test may change all three between calls. The base URL gets an extra slash that
  // must not show up in the targets.
  UploadRecorder()
      : up([this](const Recorded&, int fd) { return RawUpstream::answer(fd, status_line, {}, answer); }),
        service(up.url() + "/", [this] { return token; }) {}

  // These strings are declared before up and service, so they exist before either can read them
  // and are destroyed after both. In the same way up comes before service, whose construction
  // needs its URL.
  std::string status_line = "200 OK";
  std::string answer = "{\"ok\":true}";
  std::string token = "sess";
  RawUpstream up;
  UploadService service;
};

TEST_F(UploadRecorder, UploadWritesTheMultipartBody) {
  service.SetCoreToken("core-1");
  log::Capture logs;
  // The first file gives only its data and gets the defaults: field file, name pasted-file, type
  // application/octet-stream. The second has a name to be escaped and no content, which must still
  // produce a part. The path lacks its leading slash, which is added.
  auto r = service.Upload("api/chat/upload",
                          {FileArg{"", "", "", crypto::base64_encode("hello")},
                           FileArg{"att", "we \"quote\" \\ it.txt", "text/plain", crypto::base64_encode("")}},
                          {{"conversation_id", "12"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.statusText, "200 OK");
  EXPECT_EQ(r.bodyText, "{\"ok\":true}");
  EXPECT_EQ(r.json, "{\"ok\":true}");
  ASSERT_EQ(up.count(), 1u);
  Recorded got = up.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/chat/upload");
  EXPECT_EQ(got.header("Cookie"), "authToken=sess");
  EXPECT_EQ(got.header("X-Core-Token"), "core-1");
  EXPECT_FALSE(got.has("X-ZQ-App"));
  const std::string type = got.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The sender picks the boundary, so it is taken from the header and the expected body is built
  // around it.
  const std::string b = type.substr(type.find('=') + 1);
  // Form fields come before the files, and each part ends with a line break before the next
  // boundary. The empty file therefore shows as the blank line after its headers followed directly
  // by that line break.
  const std::string want = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"conversation_id\"\r\n\r\n12\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pasted-file\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nhello\r\n--" +
                           b +
                           "\r\nContent-Disposition: form-data; name=\"att\"; filename=\"we \\\"quote\\\" \\\\ it.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\n\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(got.body, want);
  // The 11 bytes are the length of the answer, not of the upload, and the path is logged with its
  // added slash.
  EXPECT_TRUE(logs.contains("[desktop] upload /api/chat/upload → 200 (11 bytes, 2 file(s))")) << logs.text();
}

TEST_F(UploadRecorder, BadBase64SendsNothing) {
  // Seven characters are no multiple of four, so the padding is missing and decoding fails.
  // Decoding comes before sending: the recorder must see no request at all.
  auto r = service.Upload("/x", {FileArg{"f", "a.bin", "", "aGVsbG8"}}, {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.statusText, "bad base64");
  EXPECT_TRUE(r.bodyText.starts_with("field f: ")) << r.bodyText;
  // A reason has to follow the prefix, whatever its wording.
  EXPECT_GT(r.bodyText.size(), std::string("field f: ").size());
  EXPECT_EQ(up.count(), 0u);
}

TEST_F(UploadRecorder, AnswersComeBackAsTheyCame) {
  // A reason phrase from the server is kept even when it is unusual, and a missing one is filled
  // in with the standard text. An answer over the limit is cut, not refused: 5 << 20 is 5242880
  // bytes, of which kUploadAnswerLimit come back.
  struct Case {
    std::string status_line;
    std::string answer;
    int status;
    std::string text;
    std::string body;
    bool json;
  };
  const std::string big(5 << 20, 'x');
  const std::vector<Case> cases = {
      {"200 OK", "[1,2]", 200, "200 OK", "[1,2]", true},
      {"200 OK", " a", 200, "200 OK", " a", false},
      {"413 Too Big For Me", "{\"error\":\"no\"}", 413, "413 Too Big For Me", "{\"error\":\"no\"}", true},
      {"500 ", "", 500, "500 Internal Server Error", "", false},
      {"200 OK", big, 200, "200 OK", big.substr(0, kUploadAnswerLimit), false},
  };
  for (const auto& c : cases) {
    status_line = c.status_line;
    answer = c.answer;
    // Both calls go through the same rows, since they must treat answers alike.
    for (int post = 0; post < 2; ++post) {
      auto r = post ? service.Post("/p", "", "{}") : service.Upload("/u", {}, {});
      const std::string label = c.status_line + (post ? " (post)" : " (upload)");
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_EQ(r.statusText, c.text) << label;
      EXPECT_EQ(r.bodyText.size(), c.body.size()) << label;
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
      EXPECT_TRUE(r.bodyText == c.body) << label;
      EXPECT_EQ(!r.json.empty(), c.json) << label;
      json::Value v = ToJSON(r);
      // In the value given to the page, a body that is not JSON shows as null, where the struct
      // has an empty string.
      EXPECT_EQ(v["json"].is_null(), !c.json) << label;
    }
  }
}

TEST_F(UploadRecorder, PostSendsTheBodyUnchanged) {
  log::Capture logs;
  // 9000 letters and 4 characters that a JSON or HTML writer might escape make the 9004 bytes in
  // the log line below. Any escaping on the way would change the count and the body.
  const std::string body = std::string(9000, 'a') + "\"<&>";
  auto r = service.Post("api/notes/save", "", body);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(up.count(), 1u);
  Recorded got = up.requests()[0];
  EXPECT_EQ(got.target, "/api/notes/save");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, body);
  EXPECT_FALSE(got.has("X-Core-Token"));
  EXPECT_FALSE(got.has("X-ZQ-App"));
  EXPECT_TRUE(logs.contains("[desktop] post /api/notes/save → 200 (9004 bytes body, 11 bytes response)")) << logs.text();

  // The token function is asked again for each request. An empty token leaves the Cookie header
  // out instead of sending an empty one.
  token.clear();
  r = service.Post("/x", "text/csv", "a,b");
  ASSERT_EQ(up.count(), 2u);
  got = up.requests()[1];
  EXPECT_EQ(got.header("Content-Type"), "text/csv");
  EXPECT_FALSE(got.has("Cookie"));
}

TEST(UploadService, FailuresAreAnswersNotErrors) {
  log::Capture logs;
  // Neither a base URL nor a token function: both calls must answer in the usual shape, without an
  // exception and without using the network.
  UploadService none("", {});
  for (int post = 0; post < 2; ++post) {
    auto r = post ? none.Post("/x", "", "{}") : none.Upload("/x", {}, {});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.statusText, "upload service unavailable");
    EXPECT_EQ(r.bodyText, "no base URL configured");
  }
  UploadService refused("http://127.0.0.1:" + std::to_string(testing::refused_port()), {});
  auto r = refused.Upload("/x", {}, {});
  // Status 0 means that no HTTP answer arrived, which keeps a network failure apart from a 500
  // sent by a server.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.statusText, "network error");
  EXPECT_FALSE(r.bodyText.empty());
  EXPECT_TRUE(logs.contains("[desktop] upload /x failed: ")) << logs.text();
  r = refused.Post("/y", "", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logs.contains("[desktop] post /y failed: ")) << logs.text();

  // A base set later is used; one trailing "/" is dropped.
  RawUpstream up([](const Recorded&, int fd) { return RawUpstream::answer(fd, "200 OK", {}, "{}"); });
  // The same object that answered 500 above works from here on, so the base is looked up at each
  // call. The slash of the base and the bare z join to /z.
  none.SetBaseURL(up.url() + "/");
  EXPECT_EQ(none.Post("z", "", "{}").status, 200);
  ASSERT_EQ(up.count(), 1u);
  EXPECT_EQ(up.requests()[0].target, "/z");
}

TEST(UploadService, PageServiceDecodesItsArguments) {
  RawUpstream up([](const Recorded&, int fd) { return RawUpstream::answer(fd, "201 Created", {}, "[true]"); });
  // The page service shares ownership of the UploadService, so the temporary pointer may go. A
  // null token function is allowed and stands for no session.
  auto svc = MakeUploadService(std::make_shared<UploadService>(up.url(), nullptr));
  EXPECT_EQ(svc.name, "UploadService");
  for (const char* m : {"Upload", "Post", "SetBaseURL", "SetCoreToken"}) EXPECT_TRUE(svc.methods.contains(m)) << m;

  json::Value files = json::Value::array();
  // These are the key names the page uses for the members of FileArg.
  files.push_back({{"field", "file"}, {"name", "a.txt"}, {"type", "text/plain"}, {"dataB64", "aGk="}});
  json::Value args = json::Value::array({"/up", files, json::Value::object({{"k", "v"}})});
  // Arguments are a plain array in the order of the C++ parameters: path, files, fields.
  auto out = svc.methods["Upload"].run({}, args);
  ASSERT_TRUE(out) << out.error().message();
  // The json member is the parsed value itself, not a string holding JSON, so the page need not
  // parse it again.
  EXPECT_EQ(json::dump(*out), "{\"status\":201,\"statusText\":\"201 Created\",\"bodyText\":\"[true]\",\"json\":[true]}");
  ASSERT_EQ(up.count(), 1u);
  EXPECT_NE(up.requests()[0].body.find("name=\"k\"\r\n\r\nv\r\n"), std::string::npos);
  EXPECT_NE(up.requests()[0].body.find("filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n"),
            std::string::npos);

  // A field value that is no string rejects the call as the layer would.
  EXPECT_FALSE(svc.methods["Upload"].run({}, json::Value::array({"/up", files, json::Value::object({{"k", 1}})})));

  // The token must reach the Post below, which shows that the methods work on one shared service.
  svc.methods["SetCoreToken"].run({}, json::Value::array({"c"}));
  auto posted = svc.methods["Post"].run({}, json::Value::array({"/p", "", "{}"}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(up.requests().back().header("X-Core-Token"), "c");
}

// ---- Against the real application ----

// Chat files go to a folder of the test.
class UploadServiceLive : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    // Members are built before SetUp runs, so the folder already has its path here.
    cfg.AttachmentDir = attachments.path().string();
  }
  mq::test::TempDir attachments;
};

TEST_P(UploadServiceLive, ChatUploadAndLongPostAsTheSignedInUser) {
  const std::string token = sign_in(imap->user1, imap->password1);
  ASSERT_FALSE(token.empty());
  // The function refers to the local token, which is declared first and so outlives svc.
  UploadService svc("http://127.0.0.1:" + std::to_string(port) + "/", [&] { return token; });

  auto r = svc.Upload("/api/chat/upload", {FileArg{"file", "notes \"v2\".txt", "text/plain",
                                                   crypto::base64_encode("attachment bytes")}},
                      {});
  ASSERT_EQ(r.status, 200) << r.bodyText;
  EXPECT_EQ(r.statusText, "200 OK");
  auto v = json::parse_first(r.json);
  ASSERT_TRUE(v) << r.bodyText;
  EXPECT_GT(json::get_int(*v, "id").value_or(0), 0);
  // The quotes travel escaped in the part header and must come back plain, so the server undoes
  // what escapeQuotes() did.
  EXPECT_EQ(json::get_string(*v, "filename").value_or(""), "notes \"v2\".txt");

  // A JSON body too long for the mirror header reaches the endpoint whole.
  json::Value note = json::Value::object();
  note["title"] = "long";
  // The marker at the end makes a cut visible: a body shortened anywhere would lose it.
  note["body"] = std::string(12000, 'w') + " end";
  auto created = svc.Post("api/notes/create", "", json::dump(note));
  ASSERT_EQ(created.status, 200) << created.bodyText;
  auto nv = json::parse_first(created.json);
  ASSERT_TRUE(nv) << created.bodyText;
  const int64_t note_id = json::get_int(*nv, "id").value_or(0);
  ASSERT_GT(note_id, 0) << created.bodyText;
  // Read back with a separate request, so the check is on what was stored and not on an echo of
  // the input.
  auto stored = as(token, "GET", "/api/notes/get?id=" + std::to_string(note_id));
  EXPECT_EQ(stored.status, 200);
  EXPECT_NE(stored.body.find(std::string(12000, 'w') + " end"), std::string::npos) << stored.body.substr(0, 200);

  // Without the session the server refuses; the answer still comes back.
  UploadService anonymous("http://127.0.0.1:" + std::to_string(port), {});
  r = anonymous.Upload("/api/chat/upload", {FileArg{"", "", "", crypto::base64_encode("x")}}, {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.statusText, "401 Unauthorized");
}

// A TEST_P runs only for the values named here; this suite uses one engine.
INSTANTIATE_TEST_SUITE_P(Engines, UploadServiceLive, ::testing::Values(mq::test::Engine::SQLite),
                         mq::test::EngineName);

}  // namespace
}  // namespace mq::suite
