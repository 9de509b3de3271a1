/*
 * Sends file forms and plain bodies from a page to the configured server and returns the outcome
 * as an UploadResponse, also when the network fails. MakeUploadService exposes the methods to the
 * page and converts their JSON arguments. Upload and Post each prepare a body and share send,
 * which adds the credentials, makes the call and reads the answer. The base URL and core token may
 * change while calls run, so a mutex guards them and each send works on its own copy.
 */
#include "suite/upload_service.h"

#include "core/crypto.h"
#include "core/log.h"
#include "suite/multipart_writer.h"
#include "suite/proxy.h"

namespace mq::suite {

namespace upload_service_detail {

// "api/x" becomes "/api/x" and "" becomes "/", so the path can be appended directly to the base.
std::string with_slash(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// At most one slash is removed: "x//" becomes "x/".
std::string without_trailing_slash(std::string base) {
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// For answers made here, not by the server. The JSON text stays empty, which ToJSON shows to the
// page as null.
UploadResponse own_answer(int status, std::string status_text, std::string body) {
  return UploadResponse{status, std::move(status_text), std::move(body), ""};
}

// A JSON argument as a string ("" for null); an error for other kinds.
Result<std::string> string_arg(const json::Value& v, std::string_view what) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(std::string(what) + " must be a string", ErrorKind::Invalid);
  return v.get<std::string>();
}

// null means no files. One bad entry refuses the whole list, so no partial list gets through.
Result<std::vector<FileArg>> files_arg(const json::Value& v) {
  std::vector<FileArg> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("files must be a list", ErrorKind::Invalid);
  for (const auto& f : v) {
    if (!f.is_object()) return fail("each file must be an object", ErrorKind::Invalid);
    FileArg a;
    for (auto [key, dst] : {std::pair<const char*, std::string*>{"field", &a.field},
                            {"name", &a.name},
                            {"type", &a.type},
                            {"dataB64", &a.dataB64}}) {
      const json::Value* m = json::find_ci(f, key);
      // An absent member stays empty; Upload puts in defaults for the field, name and type.
      if (!m) continue;
      auto s = string_arg(*m, key);
      if (!s) return fail(s.error());
      *dst = std::move(*s);
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> fields_arg(const json::Value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return fail("fields must be an object", ErrorKind::Invalid);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A null value becomes an empty text and the field is still sent. The key is part of the
    // message, as in "field x must be a string".
    auto s = string_arg(it.value(), "field " + it.key());
    if (!s) return fail(s.error());
    out.emplace_back(it.key(), std::move(*s));
  }
  return out;
}

}  // namespace upload_service_detail

json::Value ToJSON(const UploadResponse& r) {
  json::Value v = json::Value::object();
  v["status"] = r.status;
  v["statusText"] = r.statusText;
  v["bodyText"] = r.bodyText;
  v["json"] = r.json.empty() ? json::Value(nullptr) : json::raw(r.json);
  return v;
}

// A look at the first character, not a check: "\n {}" and "[x" pass, while "{" alone, "12" and a
// blank text do not.
bool looksJSON(std::string_view b) {
  size_t i = b.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  b.remove_prefix(i);
  return b.size() >= 2 && (b.front() == '{' || b.front() == '[');
}

// Names end up inside double quotes in the part headers, where a bare quote would end them early:
// a"b becomes a\"b.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

UploadService::UploadService(std::string base, TokenSource tokens, std::chrono::milliseconds timeout)
    : base_(upload_service_detail::without_trailing_slash(std::move(base))),
      tokens_(std::move(tokens)),
      timeout_(timeout) {}

void UploadService::SetBaseURL(std::string base) {
  std::lock_guard lock(mu_);
  base_ = upload_service_detail::without_trailing_slash(std::move(base));
}

void UploadService::SetCoreToken(std::string token) {
  std::lock_guard lock(mu_);
  core_token_ = std::move(token);
}

// Copies both values under one lock, so they belong together and the lock is not held during the
// network call.
UploadService::Target UploadService::target() const {
  std::lock_guard lock(mu_);
  return Target{base_, core_token_};
}

// answer_bytes is set only once the answer has been read; the callers take an empty one as the
// sign to skip their success log.
UploadResponse UploadService::send(std::string_view what, const std::string& path, std::string content_type,
                                   std::string body, std::optional<size_t>* answer_bytes) {
  namespace d = upload_service_detail;
  const Target t = target();
  // Without a base there is nowhere to send to, so no request is made.
  if (t.base.empty()) return d::own_answer(500, "upload service unavailable", "no base URL configured");

  proxy::CallRequest req;
  req.method = "POST";
  req.url = t.base + path;
  req.timeout = timeout_;
  req.body = std::move(body);
  req.headers.push_back({"Content-Type", std::move(content_type)});
  if (tokens_) {
    // The token is asked for at each call, so a new sign-in takes effect without rebuilding the
    // service.
    if (std::string token = tokens_(); !token.empty()) req.headers.push_back({"Cookie", "authToken=" + token});
  }
  if (!t.core_token.empty()) req.headers.push_back({"X-Core-Token", t.core_token});

  auto ex = proxy::Call(req);
  if (!ex) {
    log::printf("[desktop] {} {} failed: {}", what, path, ex.error().message());
    // Status 0 tells the page that no HTTP answer came, which a real status cannot be mistaken
    // for.
    return d::own_answer(0, "network error", ex.error().message());
  }
  auto answer = ex->ReadUpTo(kUploadAnswerLimit);
  // The server's status is kept, but the read error takes the place of the body.
  if (!answer) return d::own_answer(ex->status(), ex->status_text(), "read error: " + answer.error().message());
  *answer_bytes = answer->size();
  UploadResponse r{ex->status(), ex->status_text(), std::move(*answer), ""};
  if (looksJSON(r.bodyText)) r.json = r.bodyText;
  return r;
}

UploadResponse UploadService::Upload(std::string path, const std::vector<FileArg>& files,
                                     const std::vector<std::pair<std::string, std::string>>& fields) {
  path = upload_service_detail::with_slash(std::move(path));
  MultipartWriter mp;
  for (const auto& [name, value] : fields) mp.WriteField(escapeQuotes(name), value);
  for (const auto& f : files) {
    // The files are decoded before anything is sent, so one bad file gives a 400 and the server
    // sees no part of the form.
    auto bytes = crypto::base64_decode(f.dataB64);
    if (!bytes) return upload_service_detail::own_answer(400, "bad base64", "field " + f.field + ": " + bytes.error().message());
    mp.WriteFile(escapeQuotes(f.field.empty() ? "file" : f.field), escapeQuotes(f.name.empty() ? "pasted-file" : f.name),
                 f.type.empty() ? "application/octet-stream" : f.type, *bytes);
  }
  // A multipart body ends with a closing boundary, so the form is closed before its body is taken.
  mp.Close();
  std::optional<size_t> got;
  auto r = send("upload", path, mp.ContentType(), mp.take_body(), &got);
  if (got) log::printf("[desktop] upload {} → {} ({} bytes, {} file(s))", path, r.status, *got, files.size());
  return r;
}

UploadResponse UploadService::Post(std::string path, std::string content_type, std::string body) {
  path = upload_service_detail::with_slash(std::move(path));
  if (content_type.empty()) content_type = "application/json";
  // Taken now because the body is moved away below and the log needs its size.
  const size_t sent = body.size();
  std::optional<size_t> got;
  auto r = send("post", path, std::move(content_type), std::move(body), &got);
  if (got) log::printf("[desktop] post {} → {} ({} bytes body, {} bytes response)", path, r.status, sent, *got);
  return r;
}

// Each method holds its own shared pointer, so the service lives as long as one of them does.
webview::Service MakeUploadService(std::shared_ptr<UploadService> service) {
  namespace d = upload_service_detail;
  using webview::Arg;
  webview::Service s;
  s.name = "UploadService";
  s.methods["Upload"] = webview::Method{
      {Arg::String, Arg::Any, Arg::Any},
      [service](const webview::CallContext&, const json::Value& args) -> Result<json::Value> {
        // The files and fields are declared as Any, so their shape is checked here. A wrong shape
        // fails the call itself, whereas a failed upload is a normal result with a status.
        auto files = d::files_arg(args[1]);
        if (!files) return fail(files.error());
        auto fields = d::fields_arg(args[2]);
        if (!fields) return fail(fields.error());
        return ToJSON(service->Upload(args[0].get<std::string>(), *files, *fields));
      }};
  s.methods["Post"] = webview::Method{
      {Arg::String, Arg::String, Arg::String},
      [service](const webview::CallContext&, const json::Value& args) -> Result<json::Value> {
        return ToJSON(
            service->Post(args[0].get<std::string>(), args[1].get<std::string>(), args[2].get<std::string>()));
      }};
  s.methods["SetBaseURL"] = webview::Method{
      {Arg::String}, [service](const webview::CallContext&, const json::Value& args) -> Result<json::Value> {
        service->SetBaseURL(args[0].get<std::string>());
        return json::Value(nullptr);
      }};
  s.methods["SetCoreToken"] = webview::Method{
      {Arg::String}, [service](const webview::CallContext&, const json::Value& args) -> Result<json::Value> {
        service->SetCoreToken(args[0].get<std::string>());
        return json::Value(nullptr);
      }};
  return s;
}

}  // namespace mq::suite
