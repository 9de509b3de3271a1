/*
 * Keeps two small JSON records, the connection settings and the session, in one folder per user.
 * Loads and saves both begin with SuiteDir, which finds and creates the folder. A load then parses
 * the file, checks its shape and copies the text members; a save turns the struct into JSON and
 * passes it to writePrivate. A missing file comes back as an empty optional and a broken one as an
 * error, so callers can tell the two apart.
 */
#include "suite/suite_files.h"

#include <cstdlib>
#include <system_error>

#include "core/files.h"
#include "core/os.h"

namespace mq::suite {

namespace suite_files_detail {

constexpr const char* kConfigFile = "suite.json";
constexpr const char* kSessionFile = "session.json";

// The whole file as one JSON value (white space around it allowed).
Result<json::Value> read_json(const std::filesystem::path& path) {
  auto text = files::read_all(path);
  // The error is passed on unchanged because the loaders look at its kind to recognise a missing
  // file.
  if (!text) return fail(text.error());
  json::Value v = json::Value::parse(*text, nullptr, false);
  if (v.is_discarded()) return fail(path.filename().string() + ": invalid JSON");
  return v;
}

// A text member found without regard to case; null or absent leaves `out`.
Status read_text(const json::Value& obj, const char* key, const std::string& file, std::string& out) {
  const json::Value* v = json::find_ci(obj, key);
  if (v == nullptr || v->is_null()) return ok();
  // Other kinds are refused, not converted: a "mode" of 5 is an error.
  if (!v->is_string()) return fail(file + ": \"" + key + "\" is not a text");
  out = v->get<std::string>();
  return ok();
}

// null passes too. The loaders then skip the members, so a file holding just null gives a Config
// with empty texts, or no session.
Status expect_object(const json::Value& v, const std::string& file) {
  if (v.is_object() || v.is_null()) return ok();
  return fail(file + ": not a JSON object");
}

}  // namespace suite_files_detail

namespace sfd = suite_files_detail;

std::filesystem::path UserConfigSubdir(const std::string& name) {
  auto base = os::user_config_dir();
  // A relative path is resolved against the working directory of the process.
  if (!base) return std::filesystem::path(name);
  return *base / name;
}

Result<std::filesystem::path> SuiteDir() {
  std::filesystem::path dir;
  const char* env = std::getenv("ZQ_SUITE_DIR");
  if (env && *env) {
    dir = env;
  } else {
    auto base = os::user_config_dir();
    if (!base) return fail(base.error());
    dir = *base / "MailQuillSuite";
  }
  // Done for reads and removals as well, so even a first load leaves the folder behind.
  if (auto st = files::create_private_dirs(dir, false); !st) return fail(st.error());
  return dir;
}

json::Value ToJSON(const Config& config) {
  json::Value conn = json::Value::object();
  conn["mode"] = config.connection.mode;
  conn["instance_url"] = config.connection.instance_url;
  json::Value v = json::Value::object();
  v["connection"] = std::move(conn);
  return v;
}

json::Value ToJSON(const Session& session) {
  json::Value v = json::Value::object();
  v["token"] = session.token;
  v["email"] = session.email;
  v["instance_url"] = session.instance_url;
  return v;
}

Status writePrivate(const std::filesystem::path& path, const json::Value& record) {
  return files::write_private(path, json::dump(record, 2) + "\n");
}

Result<std::optional<Config>> LoadConfig() {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  auto v = sfd::read_json(*dir / sfd::kConfigFile);
  if (!v) {
    // Only a missing file means "nothing saved yet"; a file that cannot be read stays an error, so
    // it is not mistaken for a first start.
    if (v.error().is(ErrorKind::NotFound)) return std::optional<Config>{};
    return fail(v.error());
  }
  Config c;
  if (auto st = sfd::expect_object(*v, sfd::kConfigFile); !st) return fail(st.error());
  if (v->is_object()) {
    const json::Value* conn = json::find_ci(*v, "connection");
    // A missing or null "connection" leaves both texts empty but still returns a Config, unlike a
    // missing file.
    if (conn != nullptr && !conn->is_null()) {
      if (!conn->is_object()) return fail(std::string(sfd::kConfigFile) + ": \"connection\" is not an object");
      if (auto st = sfd::read_text(*conn, "mode", sfd::kConfigFile, c.connection.mode); !st) return fail(st.error());
      if (auto st = sfd::read_text(*conn, "instance_url", sfd::kConfigFile, c.connection.instance_url); !st)
        return fail(st.error());
    }
  }
  return std::optional<Config>(std::move(c));
}

Status Save(const Config& config) {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  return writePrivate(*dir / sfd::kConfigFile, ToJSON(config));
}

Result<std::optional<Session>> LoadSession() {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  auto v = sfd::read_json(*dir / sfd::kSessionFile);
  if (!v) {
    if (v.error().is(ErrorKind::NotFound)) return std::optional<Session>{};
    return fail(v.error());
  }
  if (auto st = sfd::expect_object(*v, sfd::kSessionFile); !st) return fail(st.error());
  Session s;
  if (v->is_object()) {
    // The pairs point into s, so each text lands directly in its member. The first member of a
    // wrong kind ends the load.
    for (auto [key, out] : {std::pair{"token", &s.token}, std::pair{"email", &s.email},
                            std::pair{"instance_url", &s.instance_url}}) {
      if (auto st = sfd::read_text(*v, key, sfd::kSessionFile, *out); !st) return fail(st.error());
    }
  }
  // The token alone decides: a file with an email but no token counts as signed out.
  if (s.token.empty()) return std::optional<Session>{};
  return std::optional<Session>(std::move(s));
}

// An empty token is written like any other, and LoadSession then reports no session.
Status Save(const Session& session) {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  return writePrivate(*dir / sfd::kSessionFile, ToJSON(session));
}

Status ClearSession() {
  auto dir = SuiteDir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // This overload does not throw, and it leaves ec clear when there was no file to remove.
  std::filesystem::remove(*dir / sfd::kSessionFile, ec);
  if (ec) return fail("remove " + (*dir / sfd::kSessionFile).string() + ": " + ec.message());
  return ok();
}

}  // namespace mq::suite
