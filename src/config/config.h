// The configuration of one server process, built once by Load() from four
// layers: environment variables with defaults, the encryption key derived
// from the signing secret of that layer, the setup file ("setup.json") and
// the database override file ("dbconfig.json").
//
// After Load() the record is read-only, except that the desktop mail-server
// settings may later replace the IMAP and SMTP fields (SetMailServers; read
// them with GetMailServers). Everything else here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace date {
class time_zone;
}

namespace mq::config {

// Built-in defaults that other modules (set-up page, database switch) share.
inline constexpr const char* kDefaultJWTSecret = "set-this-value-before-use01";
inline constexpr const char* kEncryptionSalt = "ottawa-drum-pebble";
// The default of the DB_PASS setting. Defined here only; never logged.
inline constexpr const char* kDefaultDBPass = "tulip789";
inline constexpr int kDefaultDBPort = 3306;
// Connections the web server serves at once unless MAX_CONNECTIONS says
// otherwise (the HTTP server's own default).
inline constexpr int64_t kDefaultMaxConnections = 512;
// Megabytes of spilled upload files the server holds at once
// (MAX_UPLOAD_SPILL_MB) and live event streams one account may hold
// (MAX_STREAMS_PER_ACCOUNT).
inline constexpr int64_t kDefaultMaxUploadSpillMB = 2048;
inline constexpr int64_t kDefaultMaxStreamsPerAccount = 32;

// Why a signing secret is unfit. message() is the full error text.
struct JWTSecretError {
  std::string Reason;
  std::string message() const;
};

// The IMAP and SMTP server fields as one value.
struct MailServers {
  std::string IMAPHost;
  int IMAPPort = 0;
  bool IMAPTLS = false;
  std::string SMTPHost;
  int SMTPPort = 0;
  bool SMTPTLS = false;
};

struct Config {
  std::string Domain;
  std::string Origin;
  std::string IMAPHost;
  int IMAPPort = 0;
  bool IMAPTLS = false;
  std::string SMTPHost;
  int SMTPPort = 0;
  bool SMTPTLS = false;
  std::string DBHost;
  int DBPort = 0;
  std::string DBName;  // "sqlite" selects the SQLite engine
  std::string DBUser;
  std::string DBPass;
  std::string JWTSecret;
  int64_t SyncInterval = 0;  // seconds
  std::string AttachmentDir;
  std::string Port;
  // Whether PORT or the setup file gave Port; without either, a server
  // labels its node with the port it bound instead of the default.
  bool PortSet = false;
  bool SpamLog = false;
  std::string SpamLogDir;
  std::string SQLitePath;
  std::string AutoTLSDomains;
  std::string AutoTLSEmail;
  bool AutoTLSStaging = false;
  std::string AutoTLSCA;
  std::string AutoTLSRootCert;
  bool DisableHTTP = false;
  int64_t MaxConnections = kDefaultMaxConnections;  // at least 1
  int64_t MaxUploadSpillMB = kDefaultMaxUploadSpillMB;          // at least 1
  int64_t MaxStreamsPerAccount = kDefaultMaxStreamsPerAccount;  // at least 1
  std::string EncryptionKey;  // 32 bytes, AES-256 key of stored mail passwords

  // The signing secret EncryptionKey was derived from (the environment layer's).
  // Kept so start-up can refuse a key made from a weak secret; never logged.
  std::string EncryptionKeySecret;

  // Settings that were unreadable and fell back to a default, or that cannot
  // work as given ("IMAP_PORT=\"abc\" is not a whole number; using 993").
  // Load() logs each with "[config] " in front; never holds a secret.
  std::vector<std::string> Warnings;

  // The mail-server fields, read and replaced as one under a lock shared by
  // all records: the desktop mail-server settings replace them while
  // requests and background work read them. Code that runs after start-up
  // reads them only through these two calls.
  MailServers GetMailServers() const;
  void SetMailServers(const MailServers& m);

  // Secure flag of session cookies: Origin starts with "https://".
  bool SecureCookies() const;

  std::optional<JWTSecretError> ValidateJWTSecret() const;
  bool UsesDefaultJWTSecret() const;
  bool JWTSecretTooShort() const;
  // The same test applied to the secret the encryption key came from.
  std::optional<JWTSecretError> ValidateEncryptionKeySecret() const;

  // Stored form: hex(nonce12) ":" hex(tag16) ":" hex(ciphertext).
  Result<std::string> EncryptPassword(const std::string& plain) const;
  Result<std::string> DecryptPassword(const std::string& stored) const;
};

// Builds the record and logs its Warnings. Ends the process when the key
// derivation fails.
Config Load();

// Same, with the key derivation's failure returned instead (tests).
Result<Config> TryLoad();

// The zone pages print dates in: DISPLAY_TZ when it names a zone, else the
// machine's local zone. Resolved once per process.
const date::time_zone* DisplayTZ();

// "sandbox" when APNS_ENV is exactly "sandbox", else "production".
std::string APNSEnv();

struct ClusterConfig {
  std::string Role = "all";  // "all", "web" or "worker"
  int ShardIndex = 0;
  int ShardCount = 1;
  bool OwnsUser(std::string_view email) const;
};
ClusterConfig LoadCluster();

struct SetupTLS {
  std::string domains, email;
  bool staging = false, disable_http = false;
};
struct SetupDB {
  std::string engine, host;
  int64_t port = 0;
  std::string name, user, pass, path;
};
struct SetupMail {
  std::string host;
  int64_t port = 0;
  bool tls = false;
};
struct SetupFile {
  std::string jwt_secret, origin;
  std::optional<SetupTLS> auto_tls;
  std::optional<SetupDB> db;
  std::optional<SetupMail> imap, smtp;
  std::string port, attachment_dir;
  int64_t sync_interval = 0;
  bool spam_log = false;
  std::string spam_log_dir;
};

struct DBConfig {
  std::string host;
  int port = 0;
  std::string name, user, pass;
  // The password as stored by SaveDBOverride (EncryptPassword's form); pass
  // is filled from it only when LoadDBOverride is given the key holder.
  std::string pass_enc;
};

std::string SetupPath();     // SETUP_PATH or "setup.json"
std::string DBConfigPath();  // DBCONFIG_PATH or "dbconfig.json"

// nullopt when the file does not exist.
Result<std::optional<SetupFile>> LoadSetupFile();
// The database override file. The password is stored encrypted with the
// stored-password key under "pass_enc"; a plain "pass" of older files is
// still read. With `keys`, an encrypted password is decrypted into pass, and
// one that does not decrypt is an error naming the file ("<path>: stored
// database password does not decrypt: ..."); without, pass stays as the file
// has it in plain (presence checks).
Result<std::optional<DBConfig>> LoadDBOverride(const Config* keys = nullptr);
Status SaveDBOverride(const Config& keys, const std::string& host, int port, const std::string& name,
                      const std::string& user, const std::string& pass);
bool HasDBOverride();
bool DBConfigured();

}  // namespace mq::config
