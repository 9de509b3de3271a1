// The suite folder shared by all apps of one user, and the two small records
// the suite windows keep there: the suite file "suite.json" (how the suite
// is connected) and the suite session file "session.json" (the signed-in
// session of the suite windows).
//
// Every call reads the environment and the files afresh; nothing is cached.
// Calls may run on any thread; two writers of one file at once leave one of
// the two records (the last writer's). No call logs: errors go back to the
// caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace mq::suite {

// The user's configuration folder joined with `name`; the relative folder
// `name` when the configuration folder cannot be named. Not created.
std::filesystem::path UserConfigSubdir(const std::string& name);

// The suite folder: ZQ_SUITE_DIR when set and not empty (used as given),
// else the user's configuration folder joined with "MailQuillSuite". Made
// with its missing parents, each owner-only (0700), at every call. Errors:
// the configuration folder cannot be named, a folder cannot be made.
Result<std::filesystem::path> SuiteDir();

struct Connection {
  std::string mode;          // "hosted", "local"; anything else: the standalone desktop
  std::string instance_url;  // the hosted instance; "" for "local"
};

// "suite.json".
struct Config {
  Connection connection;
};

// "session.json".
struct Session {
  std::string token;  // the authToken cookie's value
  std::string email;
  std::string instance_url;
};

// The suite file; nullopt (no error) when it does not exist. Read errors
// and malformed JSON (also a key of the wrong type) are errors.
Result<std::optional<Config>> LoadConfig();
Status Save(const Config& config);

// The suite session; nullopt (no error) when the file does not exist or its
// token is empty. Read and JSON errors are errors.
Result<std::optional<Session>> LoadSession();
Status Save(const Session& session);

// Removes "session.json"; a missing file is no error.
Status ClearSession();

// Writes `record` to `path`: JSON with two spaces per level and a final
// newline, replacing the file's content in place (truncated), mode 0600
// also when the file existed with another mode.
Status writePrivate(const std::filesystem::path& path, const json::Value& record);

// JSON forms (every key, in the order of the struct).
json::Value ToJSON(const Config& config);
json::Value ToJSON(const Session& session);

}  // namespace mq::suite
