// Reading what the SMTP recorder (scripts/test-services/smtp_recorder.py)
// saw: the transcript of each connection and each accepted message.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/services.h"

namespace mq::smtp::testing {

struct Session {
  std::vector<std::string> commands;
  bool tls = false;
  std::optional<std::string> auth_user;
  bool quit = false;
  bool has(std::string_view prefix) const {
    for (const auto& c : commands) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }
};

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(mq::test::read_file(p), nullptr, false);
}

// The file names of a folder (none when it does not exist).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Waits (up to 10 s) for a connection transcript in `spool` that is not in
// `before` and satisfies `mine`.
inline std::optional<Session> wait_session(const std::filesystem::path& spool, const std::set<std::string>& before,
                                           const std::function<bool(const Session&)>& mine) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::set<std::string> seen = before;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& name : names_in(spool / "sessions")) {
      if (seen.contains(name) || !name.ends_with(".json")) continue;
      seen.insert(name);
      auto j = read_json(spool / "sessions" / name);
      if (j.is_discarded()) continue;
      Session s;
      s.commands = j["commands"].get<std::vector<std::string>>();
      s.tls = j["tls"].get<bool>();
      if (j["auth_user"].is_string()) s.auth_user = j["auth_user"].get<std::string>();
      s.quit = j["quit"].get<bool>();
      if (mine(s)) return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The accepted message whose envelope sender is `from`: envelope and bytes.
struct Recorded {
  nlohmann::json envelope;
  std::string eml;
};
inline std::optional<Recorded> find_message(const std::filesystem::path& spool, const std::string& from) {
  for (const auto& name : names_in(spool)) {
    if (!name.ends_with(".json")) continue;
    auto j = read_json(spool / name);
    if (j.is_discarded() || j["mail_from"] != from) continue;
    std::string n = name.substr(0, name.size() - 5);
    return Recorded{j, mq::test::read_file(spool / (n + ".eml"))};
  }
  return std::nullopt;
}

}  // namespace mq::smtp::testing
