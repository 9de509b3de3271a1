// The desktop mail-server settings ("mailserver.json" in the data folder)
// and their endpoint /api/desktop/mail-config.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "http/http.h"

namespace mq::server {

struct MailServerConfig {
  std::string imapHost;
  int64_t imapPort = 0;
  bool imapTls = false;
  std::string smtpHost;
  int64_t smtpPort = 0;
  bool smtpTls = false;

  // Both hosts non-empty and both ports above 0; TLS flags do not matter.
  bool IsConfigured() const;
  json::Value to_json() const;
  // Keys matched without regard to case; a key of the wrong type stays empty.
  static MailServerConfig from_json(const json::Value& v);
  bool operator==(const MailServerConfig&) const = default;
};

// Who is asking, for the save check below. Filled by the session layer.
struct Caller {
  std::string email;
  bool is_admin = false;
};

class DesktopConfigHandler {
 public:
  using OnSave = std::function<void(const MailServerConfig&)>;
  // Whether any user account exists (error = unknown).
  using UsersExist = std::function<Result<bool>()>;
  // The signed-in caller of a request, if any.
  using Identify = std::function<std::optional<Caller>(const http::Request&)>;

  explicit DesktopConfigHandler(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Loads mailserver.json; empty (or partly filled) settings when the file
  // is missing, unreadable or not valid JSON. A file that is there but
  // unreadable, not JSON or incomplete is logged with its path.
  MailServerConfig read() const;
  // Sets current from read() (done once by the route table).
  void load();
  void SetOnSave(OnSave fn);
  MailServerConfig Current() const;

  // Saves are open while no account exists (first run); afterwards only a
  // signed-in administrator may change where passwords are sent.
  void SetSaveCheck(UsersExist users_exist, Identify identify);

  // GET: 200 {"configured":b,"config":{...}}.
  void Get(http::Request& req, http::Response& res);
  // POST: validates, writes the file (0600), makes it current, calls the hook.
  // Only an application/json body is taken (415 otherwise).
  void Save(http::Request& req, http::Response& res);

  static constexpr size_t kMaxBody = 1 << 20;

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  OnSave on_save_;
  bool loaded_ = false;
  MailServerConfig current_;
  UsersExist users_exist_;
  Identify identify_;
};

}  // namespace mq::server
