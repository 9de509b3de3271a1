/*
 * Keeps the desktop mail-server settings as a JSON file in the data folder and as a copy in memory
 * guarded by a mutex. load() fills the copy from disk through read(), Get answers from the copy,
 * and Save checks the caller and then the body, writes the file, replaces the copy and runs the
 * hook. The mutex is held only while members are copied or replaced, not during file access or
 * callbacks. With an empty folder path both endpoints answer 404.
 */
#include "server/desktop_config.h"

#include "core/files.h"
#include "core/log.h"

namespace mq::server {

namespace {
constexpr const char* kFile = "mailserver.json";

void write_plain_json(http::Response& res, int status, std::string body) {
  res.set_header("Content-Type", "application/json");
  res.set_status(status);
  res.set_body(std::move(body));
}

// Only a JSON body may change where passwords go: a form or text/plain body
// is what a page of another site can send without asking first.
bool json_content_type(std::string_view ct) {
  // Without a ';' find gives npos and substr keeps the whole value; "application/json ;
  // charset=utf-8" is cut and trimmed to "application/json".
  auto semi = ct.find(';');
  return text::equal_fold(text::trim(ct.substr(0, semi)), "application/json");
}

}  // namespace

bool MailServerConfig::IsConfigured() const {
  return !imapHost.empty() && !smtpHost.empty() && imapPort > 0 && smtpPort > 0;
}

json::Value MailServerConfig::to_json() const {
  json::Value v = json::Value::object();
  v["imapHost"] = imapHost;
  v["imapPort"] = imapPort;
  v["imapTls"] = imapTls;
  v["smtpHost"] = smtpHost;
  v["smtpPort"] = smtpPort;
  v["smtpTls"] = smtpTls;
  return v;
}

// Never rejects an object: a missing key takes its default, so a missing port becomes 0 and it is
// IsConfigured() that turns the result down.
MailServerConfig MailServerConfig::from_json(const json::Value& v) {
  MailServerConfig c;
  c.imapHost = json::get_string(v, "imapHost").value_or("");
  c.imapPort = json::get_int(v, "imapPort").value_or(0);
  c.imapTls = json::get_bool(v, "imapTls").value_or(false);
  c.smtpHost = json::get_string(v, "smtpHost").value_or("");
  c.smtpPort = json::get_int(v, "smtpPort").value_or(0);
  c.smtpTls = json::get_bool(v, "smtpTls").value_or(false);
  return c;
}

MailServerConfig DesktopConfigHandler::read() const {
  const std::filesystem::path path = dir_ / kFile;
  std::error_code ec;
  // A missing file is the normal first run and returns quietly. When the existence test itself
  // fails, ec is set and the read below goes ahead, so that its error reaches the log.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  // A file that is there but cannot be used is said so: the server then
  // signs in against the environment's mail server, which may surprise.
  auto bytes = files::read_all(path);
  if (!bytes) {
    log::printf("[desktop] mail-server settings not used: {}", bytes.error().message());
    return {};
  }
  auto v = json::parse_first(*bytes);
  if (!v || !v->is_object()) {
    log::printf("[desktop] mail-server settings not used: {}: {}", path.string(),
                v ? "not a JSON object" : "unreadable JSON (" + v.error().message() + ")");
    return {};
  }
  auto c = MailServerConfig::from_json(*v);
  if (!c.IsConfigured()) {
    log::printf("[desktop] mail-server settings not used: {}: IMAP and SMTP host and port are not all set",
                path.string());
  }
  // Incomplete settings are returned as they are, so callers must test IsConfigured() before using
  // them.
  return c;
}

void DesktopConfigHandler::load() {
  auto c = read();
  std::lock_guard lock(mu_);
  current_ = std::move(c);
  loaded_ = true;
}

void DesktopConfigHandler::SetOnSave(OnSave fn) {
  std::lock_guard lock(mu_);
  on_save_ = std::move(fn);
}

MailServerConfig DesktopConfigHandler::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DesktopConfigHandler::SetSaveCheck(UsersExist users_exist, Identify identify) {
  std::lock_guard lock(mu_);
  users_exist_ = std::move(users_exist);
  identify_ = std::move(identify);
}

void DesktopConfigHandler::Get(http::Request&, http::Response& res) {
  if (dir_.empty()) return http::notFound(res);
  // One snapshot serves both fields, so a save running meanwhile cannot make "configured" disagree
  // with "config".
  auto c = Current();
  json::Value v = json::Value::object();
  v["configured"] = c.IsConfigured();
  v["config"] = c.to_json();
  http::writeJSON(res, 200, v);
}

void DesktopConfigHandler::Save(http::Request& req, http::Response& res) {
  if (dir_.empty()) return http::notFound(res);

  // Copied out so that both callbacks run unlocked; one that called Current() would otherwise
  // block on the non-recursive mutex.
  UsersExist users_exist;
  Identify identify;
  {
    std::lock_guard lock(mu_);
    users_exist = users_exist_;
    identify = identify_;
  }
  // Once an account exists, only an administrator may redirect everyone's
  // password to other servers. An unknown answer counts as "users exist".
  bool open = false;
  if (users_exist) {
    auto any = users_exist();
    // Only a successful answer of false opens the save. If SetSaveCheck was never called, both
    // callbacks are empty and the request ends in 401.
    open = any && !*any;
  }
  if (!open) {
    auto who = identify ? identify(req) : std::nullopt;
    if (!who) return http::writeError(res, 401, "unauthorized");
    if (!who->is_admin) return http::writeError(res, 403, "forbidden");
  }

  if (!json_content_type(req.header("Content-Type"))) {
    return http::writeError(res, 415, "Content-Type must be application/json");
  }
  if (req.body().size() > kMaxBody) return http::writeError(res, 413, "request body too large");
  if (text::trim(req.body()).empty()) {
    log::printf("[desktop] mail-config save: EMPTY body received (webview body loss; no X-ZQ-Body-Mirror present: {})",
                req.header("X-ZQ-Body-Mirror").empty() ? "true" : "false");
    return http::writeError(res, 400,
                            "Request arrived empty (webview body loss). Please restart the app and try again.");
  }
  auto v = json::parse_first(req.body());
  if (!v || !v->is_object()) {
    log::printf("[desktop] mail-config save: bad JSON: {}", v ? "not an object" : v.error().message());
    return http::writeError(res, 400, "Invalid request: could not read server details");
  }
  auto c = MailServerConfig::from_json(*v);
  if (!c.IsConfigured()) return http::writeError(res, 400, "IMAP and SMTP host/port are required");

  std::string data;
  try {
    data = json::dump(c.to_json(), 2);
  } catch (const std::exception&) {
    return http::writeError(res, 500, "Serialization failed");
  }
  // Written before current_ changes, so a failed write leaves the running settings alone and the
  // hook uncalled.
  if (auto st = files::write_private(dir_ / kFile, data); !st) {
    // The log keeps the full text; the answer names the file alone, never
    // where the data folder lies on this machine.
    std::string reason = st.error().message();
    log::printf("[desktop] mail-config save failed: {}", reason);
    // The full path goes first: "/srv/mq/mailserver.json" becomes "mailserver.json", whereas
    // replacing the folder first would leave "data folder/mailserver.json".
    for (const std::string& where : {(dir_ / kFile).string(), dir_.string()}) {
      for (size_t at = reason.find(where); at != std::string::npos; at = reason.find(where, at))
        reason.replace(at, where.size(), where.size() > dir_.string().size() ? kFile : "data folder");
    }
    return http::writeError(res, 500, "Could not save: " + reason);
  }
  OnSave hook;
  {
    std::lock_guard lock(mu_);
    current_ = c;
    hook = on_save_;
  }
  // Runs on the request's thread after the file and current_ are updated, so the reply waits for
  // it. The test matters because calling an empty std::function throws.
  if (hook) hook(c);
  write_plain_json(res, 200, "{\"success\":true}");
}

}  // namespace mq::server
