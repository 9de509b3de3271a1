/*
 * Gathers the server's settings from three layers: environment variables with defaults, the setup
 * file and the database override file, where a later layer replaces values of an earlier one.
 * TryLoad applies them in that order and derives the password key after the first, since the
 * override's stored password is decrypted with it. Unusable environment values fall back and can
 * leave a warning, which Load logs. A broken file costs only its own layer, except that a database
 * password that does not decrypt stops the start. Cluster settings and the display zone are read
 * separately from Config.
 */
#include "config/config.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/zone.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace mq::config {

namespace {

// Keeps unset apart from set but empty: env_text and the number readers treat both as missing,
// while DBConfigured counts an empty variable as set.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_text(const char* name, const std::string& def, bool trimmed = false) {
  auto v = env(name);
  if (!v || v->empty()) return def;
  return trimmed ? std::string(text::trim(*v)) : *v;
}

// Values that fall back to a default are kept as the rules say; each one
// also leaves a warning naming the variable, the value and what is used.
using Warnings = std::vector<std::string>;

int64_t env_int(const char* name, int64_t def, Warnings* warn = nullptr) {
  auto v = env(name);
  if (!v || v->empty()) return def;
  auto n = text::parse_int64(*v);
  if (!n && warn) warn->push_back(fmt::format("{}={} is not a whole number; using {}", name, text::quote(*v), def));
  return n ? *n : def;
}

// A TCP port: a whole number from 1 to 65535, else the default.
int env_port(const char* name, int def, Warnings& warn) {
  // Text that is no number has already been reported by env_int and comes back as def, so the
  // warning below is for numbers out of range: IMAP_PORT=70000 is reported there and becomes 993.
  int64_t n = env_int(name, def, &warn);
  if (n >= 1 && n <= 65535) return static_cast<int>(n);
  warn.push_back(fmt::format("{}={} is not a port (1-65535); using {}", name, text::quote(*env(name)), def));
  return def;
}

// A count of at least 1, blanks around it allowed, else the default.
int64_t env_count(const char* name, int64_t def, Warnings& warn) {
  auto v = env(name);
  // Blanks alone count as unset and give no warning, unlike 0 or -5, which are reported.
  if (!v || text::trim(*v).empty()) return def;
  auto n = text::parse_int64(text::trim(*v));
  if (n && *n > 0) return *n;
  warn.push_back(fmt::format("{}={} is not a whole number above 0; using {}", name, text::quote(*v), def));
  return def;
}

bool env_bool(const char* name, bool def, Warnings* warn = nullptr) {
  auto v = env(name);
  if (!v || v->empty()) return def;
  // Text that is_true does not accept means off, even where def is true: an unrecognised IMAP_TLS
  // value turns TLS off and leaves a warning.
  bool on = text::is_true(*v);
  if (!on && warn && *v != "false" && *v != "0" && *v != "no") {
    warn->push_back(fmt::format("{}={} is not one of true, 1, yes (on) or false, 0, no (off); using false", name,
                                text::quote(*v)));
  }
  return on;
}

// Whether `a` is one edit (insert, delete, replace or swap of neighbours)
// away from `b`, or `b` in other letter case.
bool near_miss(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (text::equal_fold(a, b)) return true;
  std::string x = text::to_lower(a), y = text::to_lower(b);
  // Equal lengths allow a replacement or a swap: "slqite" differs from "sqlite" at 1 and 2 with
  // the letters crossed.
  if (x.size() == y.size()) {
    std::vector<size_t> diff;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) diff.push_back(i);
    if (diff.size() == 1) return true;
    return diff.size() == 2 && diff[1] == diff[0] + 1 && x[diff[0]] == y[diff[1]] && x[diff[1]] == y[diff[0]];
  }
  if (x.size() + 1 == y.size()) std::swap(x, y);
  if (x.size() != y.size() + 1) return false;
  size_t i = 0;
  while (i < y.size() && x[i] == y[i]) ++i;
  // x is the longer text here; its extra letter is skipped and the rest compared. For "sqlit" the
  // loop stops at 5 and what follows in both is empty, so it matches. i + 1 is at most x.size(), a
  // position compare accepts.
  return x.compare(i + 1, std::string::npos, y, i) == 0;
}

// Typed member readers of the setup and override files. Keys match without
// regard to case; a member of the wrong type is a parse error.
struct Reader {
  const json::Value& obj;
  // Shared with the readers that object() returns, so one check after the last field covers the
  // nested ones.
  std::string* err;

  const json::Value* member(std::string_view key) const { return json::find_ci(obj, key); }
  void text(std::string_view key, std::string& out) const {
    const auto* m = member(key);
    // An absent or null member leaves `out` as it was, so the struct's default stands; the integer
    // and boolean readers do the same.
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) return bad(key, "string");
    out = m->get<std::string>();
  }
  void integer(std::string_view key, int64_t& out) const {
    const auto* m = member(key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_number_integer()) return bad(key, "integer");
    out = m->get<int64_t>();
  }
  void boolean(std::string_view key, bool& out) const {
    const auto* m = member(key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_boolean()) return bad(key, "boolean");
    out = m->get<bool>();
  }
  std::optional<Reader> object(std::string_view key) const {
    const auto* m = member(key);
    if (m == nullptr || m->is_null()) return std::nullopt;
    if (!m->is_object()) {
      bad(key, "object");
      return std::nullopt;
    }
    return Reader{*m, err};
  }
  void bad(std::string_view key, const char* want) const {
    if (err->empty()) *err = fmt::format("field {} must be a {}", key, want);
  }
};

Result<json::Value> parse_file_json(const std::string& path, const std::string& bytes) {
  json::Value v = json::Value::parse(bytes, nullptr, false);
  if (v.is_discarded()) return fail(fmt::format("parse {}: invalid JSON", path));
  if (!v.is_object()) return fail(fmt::format("parse {}: not a JSON object", path));
  return v;
}

Result<std::optional<std::string>> read_optional(const std::string& path) {
  std::error_code ec;
  // A missing file is a success with no value, which the loaders pass on as "layer not used"; a
  // file that is there but cannot be read is an error.
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  auto bytes = files::read_all(path);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<JWTSecretError> check_secret(const std::string& secret) {
  // Tested first so that the default gets its own reason whatever its length. The size counts
  // bytes, and exactly 32 pass.
  if (secret == kDefaultJWTSecret) return JWTSecretError{"JWT_SECRET is the insecure default"};
  if (secret.size() < 32) return JWTSecretError{"JWT_SECRET is too short (<32 chars)"};
  return std::nullopt;
}

}  // namespace

std::string JWTSecretError::message() const {
  return Reason + " — set JWT_SECRET to 32+ random bytes " +
         "(e.g. run the setup wizard or: openssl rand -hex 32) and restart";
}

namespace {
// One lock for the mail fields of all Config objects. Held outside the class, it leaves Config
// copyable, which a std::mutex member would not.
std::mutex g_mail_servers_mu;
}  // namespace

MailServers Config::GetMailServers() const {
  // Copies all six under the lock, so the result cannot mix the host of one setting with the port
  // of another; reading the fields directly gives no such promise.
  std::lock_guard lk(g_mail_servers_mu);
  return MailServers{IMAPHost, IMAPPort, IMAPTLS, SMTPHost, SMTPPort, SMTPTLS};
}

void Config::SetMailServers(const MailServers& m) {
  std::lock_guard lk(g_mail_servers_mu);
  IMAPHost = m.IMAPHost;
  IMAPPort = m.IMAPPort;
  IMAPTLS = m.IMAPTLS;
  SMTPHost = m.SMTPHost;
  SMTPPort = m.SMTPPort;
  SMTPTLS = m.SMTPTLS;
}

bool Config::SecureCookies() const { return Origin.starts_with("https://"); }

std::optional<JWTSecretError> Config::ValidateJWTSecret() const { return check_secret(JWTSecret); }
bool Config::UsesDefaultJWTSecret() const { return JWTSecret == kDefaultJWTSecret; }
bool Config::JWTSecretTooShort() const { return JWTSecret.size() < 32; }
std::optional<JWTSecretError> Config::ValidateEncryptionKeySecret() const {
  // This secret stays that of the environment even when the setup file replaces JWTSecret, so each
  // needs its own check.
  return check_secret(EncryptionKeySecret);
}

Result<std::string> Config::EncryptPassword(const std::string& plain) const {
  // A fresh nonce for each call: GCM must not reuse one under the same key, and equal passwords
  // get different stored texts.
  std::string nonce = crypto::random_bytes(12);
  auto sealed = crypto::aes_gcm_seal(EncryptionKey, nonce, plain);
  if (!sealed) return fail(sealed.error());
  std::string_view all(*sealed);
  // The sealed text ends in a 16-byte tag, which is stored ahead of the ciphertext. A 6-byte
  // password gives 24 + 1 + 32 + 1 + 12 = 70 characters.
  std::string_view ct = all.substr(0, all.size() - 16);
  std::string_view tag = all.substr(all.size() - 16);
  return crypto::hex_encode(nonce) + ":" + crypto::hex_encode(tag) + ":" + crypto::hex_encode(ct);
}

Result<std::string> Config::DecryptPassword(const std::string& stored) const {
  auto parts = text::split_n(stored, ':', 3);
  if (parts.size() < 3) return fail("invalid encrypted password format");
  auto nonce = crypto::hex_decode(parts[0]);
  if (!nonce) return fail(nonce.error());
  auto tag = crypto::hex_decode(parts[1]);
  if (!tag) return fail(tag.error());
  auto ct = crypto::hex_decode(parts[2]);
  if (!ct) return fail(ct.error());
  // Puts the tag back behind the ciphertext, the order aes_gcm_seal gave. With a different key or
  // altered text the tag does not match and the call fails.
  return crypto::aes_gcm_open(EncryptionKey, *nonce, *ct + *tag);
}

Result<Config> TryLoad() {
  Config c;
  c.Domain = env_text("DOMAIN", "localhost");
  c.Origin = env_text("ORIGIN", "http://localhost:5174");
  c.IMAPHost = env_text("IMAP_HOST", "localhost");
  Warnings& warn = c.Warnings;
  c.IMAPPort = env_port("IMAP_PORT", 993, warn);
  c.IMAPTLS = env_bool("IMAP_TLS", true, &warn);
  c.SMTPHost = env_text("SMTP_HOST", "localhost");
  c.SMTPPort = env_port("SMTP_PORT", 587, warn);
  c.SMTPTLS = env_bool("SMTP_TLS", true, &warn);
  c.DBHost = env_text("DB_HOST", "localhost");
  c.DBPort = env_port("DB_PORT", kDefaultDBPort, warn);
  c.DBName = env_text("DB_NAME", "mailquill");
  c.DBUser = env_text("DB_USER", "mailquill");
  c.DBPass = env_text("DB_PASS", kDefaultDBPass);
  c.JWTSecret = env_text("JWT_SECRET", kDefaultJWTSecret);
  c.SyncInterval = env_int("SYNC_INTERVAL", 300, &warn);
  c.AttachmentDir = env_text("ATTACHMENT_DIR", "./attachments");
  c.Port = env_text("PORT", "5174");
  // Port has text in any case because of its default, so this flag records whether one was given.
  c.PortSet = !env_text("PORT", "").empty();
  c.SpamLog = env_bool("SPAM_LOG", false, &warn);
  c.SpamLogDir = env_text("SPAM_LOG_DIR", "./spam-logs");
  c.SQLitePath = env_text("SQLITE_PATH", "mailquill.db");
  c.AutoTLSDomains = env_text("AUTO_TLS_DOMAINS", "", true);
  c.AutoTLSEmail = env_text("AUTO_TLS_EMAIL", "", true);
  c.AutoTLSStaging = env_bool("AUTO_TLS_STAGING", false, &warn);
  c.AutoTLSCA = env_text("AUTO_TLS_CA", "", true);
  c.AutoTLSRootCert = env_text("AUTO_TLS_ROOT_CERT", "", true);
  c.DisableHTTP = env_bool("DISABLE_HTTP", false, &warn);
  c.MaxConnections = env_count("MAX_CONNECTIONS", kDefaultMaxConnections, warn);
  c.MaxUploadSpillMB = env_count("MAX_UPLOAD_SPILL_MB", kDefaultMaxUploadSpillMB, warn);
  c.MaxStreamsPerAccount = env_count("MAX_STREAMS_PER_ACCOUNT", kDefaultMaxStreamsPerAccount, warn);
  if (const std::string& tz = machine_zone_warning(); !tz.empty()) warn.push_back(tz);
  // Only the exact name selects SQLite, so "SQLite" or "sqlit" would be used as a server database
  // name. The check sees the environment's value, before the files can replace it.
  if (near_miss(c.DBName, "sqlite")) {
    warn.push_back(fmt::format("DB_NAME={} is not \"sqlite\" (exactly, lower case); using the MariaDB/MySQL "
                               "database {} at {}:{}",
                               text::quote(c.DBName), text::quote(c.DBName), c.DBHost, c.DBPort));
  }

  // The key comes from the environment layer's secret, before the setup file
  // can change the signing secret: stored passwords depend on this order.
  c.EncryptionKeySecret = c.JWTSecret;
  // A change to the salt or to one of these numbers gives another key, and stored passwords no
  // longer decrypt.
  auto key = crypto::scrypt(c.JWTSecret, kEncryptionSalt, 16384, 8, 1, 32);
  if (!key) return fail(fmt::format("failed to derive encryption key: {}", key.error().message()));
  c.EncryptionKey = std::move(*key);

  auto setup = LoadSetupFile();
  if (!setup) {
    // A broken setup file is dropped whole and start-up goes on with the environment's values.
    std::fprintf(stderr, "[config] %s\n", setup.error().message().c_str());
  } else if (setup->has_value()) {
    const SetupFile& s = **setup;
    // Changes the signing secret only; the encryption key above stays as derived.
    if (!s.jwt_secret.empty()) c.JWTSecret = s.jwt_secret;
    if (!s.origin.empty()) c.Origin = s.origin;
    // The block counts only with domains. Its two switches then replace the environment's, even if
    // the file leaves them out.
    if (s.auto_tls && !s.auto_tls->domains.empty()) {
      c.AutoTLSDomains = s.auto_tls->domains;
      if (!s.auto_tls->email.empty()) c.AutoTLSEmail = s.auto_tls->email;
      c.AutoTLSStaging = s.auto_tls->staging;
      c.DisableHTTP = s.auto_tls->disable_http;
    }
    if (!s.attachment_dir.empty()) c.AttachmentDir = s.attachment_dir;
    if (!s.port.empty()) {
      c.Port = s.port;
      c.PortSet = true;
    }
    if (s.sync_interval > 0) c.SyncInterval = s.sync_interval;
    if (!s.spam_log_dir.empty()) c.SpamLogDir = s.spam_log_dir;
    // Has no "not given" state, so with a setup file present the value of SPAM_LOG is replaced in
    // any case.
    c.SpamLog = s.spam_log;
    if (s.imap) {
      c.IMAPHost = s.imap->host;
      if (s.imap->port > 0) c.IMAPPort = static_cast<int>(s.imap->port);
      c.IMAPTLS = s.imap->tls;
    }
    if (s.smtp) {
      c.SMTPHost = s.smtp->host;
      if (s.smtp->port > 0) c.SMTPPort = static_cast<int>(s.smtp->port);
      c.SMTPTLS = s.smtp->tls;
    }
    if (s.db) {
      if (s.db->engine == "sqlite") {
        c.DBName = "sqlite";
        if (!s.db->path.empty()) c.SQLitePath = s.db->path;
      } else {
        c.DBHost = s.db->host;
        if (s.db->port > 0) c.DBPort = static_cast<int>(s.db->port);
        c.DBName = s.db->name;
        c.DBUser = s.db->user;
        c.DBPass = s.db->pass;
      }
    }
  }

  // Needs c.EncryptionKey, so it cannot move above the key derivation.
  auto over = LoadDBOverride(&c);
  // A password that no longer decrypts would silently fall back to another
  // database: start-up stops instead.
  if (!over && over.error().kind() == ErrorKind::Auth) return fail(over.error());
  if (!over) {
    std::fprintf(stderr, "[config] %s — using environment DB settings\n",
                 over.error().message().c_str());
  } else if (over->has_value()) {
    const DBConfig& d = **over;
    c.DBHost = d.host;
    c.DBPort = d.port;
    c.DBName = d.name;
    c.DBUser = d.user;
    // An override saved without a password keeps the one from the earlier layers.
    if (!d.pass.empty()) c.DBPass = d.pass;
  }

  if (c.DBName == "sqlite") {
    std::string path = c.SQLitePath.empty() ? "mailquill.db" : c.SQLitePath;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      // The default path has no folder and does not get here, so a value that differs from the
      // variable came from the setup file.
      const char* source = env("SQLITE_PATH").value_or("") == c.SQLitePath ? "SQLITE_PATH" : "the setup file's db.path";
      warn.push_back(fmt::format("{}={}: the folder {} does not exist; the database file cannot be created there",
                                 source, text::quote(path), text::quote(folder.string())));
    }
  }
  return c;
}

Config Load() {
  auto c = TryLoad();
  if (!c) {
    log::line(c.error().message());
    std::exit(1);
  }
  for (const auto& w : c->Warnings) log::line("[config] " + w);
  return std::move(*c);
}

const date::time_zone* DisplayTZ() {
  // The lambda runs once, at the first call, so the zone is fixed and its message logged once.
  // locate_zone throws for an unknown name, which falls back to the machine's zone.
  static const date::time_zone* zone = [] {
    const date::time_zone* local = machine_zone();
    std::string name = env_text("DISPLAY_TZ", "");
    if (name.empty()) return local;
    try {
      const date::time_zone* z = date::locate_zone(name);
      log::printf("[config] display timezone: {}", name);
      return z;
    } catch (const std::exception& e) {
      log::printf("[config] DISPLAY_TZ={} invalid ({}) — falling back to server local time",
                  text::quote(name), e.what());
      return local;
    }
  }();
  return zone;
}

std::string APNSEnv() { return env("APNS_ENV").value_or("") == "sandbox" ? "sandbox" : "production"; }

ClusterConfig LoadCluster() {
  ClusterConfig c;
  std::string role = text::to_lower(text::trim(env("CLUSTER_ROLE").value_or("")));
  c.Role = (role == "web" || role == "worker" || role == "all") ? role : "all";
  auto count = text::parse_int64(text::trim(env("CLUSTER_SHARD_COUNT").value_or("")));
  // The upper bound keeps the cast to int in range. Bad values fall back with no warning here.
  c.ShardCount = (count && *count > 0 && *count <= INT32_MAX) ? static_cast<int>(*count) : 1;
  auto index = text::parse_int64(text::trim(env("CLUSTER_SHARD_INDEX").value_or("")));
  int64_t i = index.value_or(0);
  // Needs the final ShardCount: with 4 shards index 4 becomes 0, and with the fallback count of 1
  // every index does.
  c.ShardIndex = (i < 0 || i >= c.ShardCount) ? 0 : static_cast<int>(i);
  return c;
}

bool ClusterConfig::OwnsUser(std::string_view email) const {
  // Compares with the home shard only and does not ask the registry, so adopted shards are not
  // counted. An empty address with 4 shards gives 2166136261 % 4 = 1 and belongs to index 1.
  if (ShardCount < 2) return true;
  std::string key = text::to_lower(text::trim(email));
  uint32_t h = 2166136261u;
  for (unsigned char b : key) {
    h ^= b;
    h *= 16777619u;
  }
  return static_cast<int>(h % static_cast<uint32_t>(ShardCount)) == ShardIndex;
}

std::string SetupPath() { return env_text("SETUP_PATH", "setup.json"); }
std::string DBConfigPath() { return env_text("DBCONFIG_PATH", "dbconfig.json"); }

Result<std::optional<SetupFile>> LoadSetupFile() {
  std::string path = SetupPath();
  auto bytes = read_optional(path);
  if (!bytes) return fail(bytes.error());
  if (!bytes->has_value()) return std::optional<SetupFile>();
  auto v = parse_file_json(path, **bytes);
  if (!v) return fail(v.error());
  std::string err;
  Reader r{*v, &err};
  SetupFile s;
  r.text("jwt_secret", s.jwt_secret);
  r.text("origin", s.origin);
  if (auto t = r.object("auto_tls")) {
    SetupTLS x;
    t->text("domains", x.domains);
    t->text("email", x.email);
    t->boolean("staging", x.staging);
    t->boolean("disable_http", x.disable_http);
    s.auto_tls = x;
  }
  // A present block fills its optional even when it is {}, and for db that is enough to make
  // DBConfigured true.
  if (auto d = r.object("db")) {
    SetupDB x;
    d->text("engine", x.engine);
    d->text("host", x.host);
    d->integer("port", x.port);
    d->text("name", x.name);
    d->text("user", x.user);
    d->text("pass", x.pass);
    d->text("path", x.path);
    s.db = x;
  }
  for (auto [key, slot] : {std::pair{"imap", &s.imap}, std::pair{"smtp", &s.smtp}}) {
    if (auto m = r.object(key)) {
      SetupMail x;
      m->text("host", x.host);
      m->integer("port", x.port);
      m->boolean("tls", x.tls);
      *slot = x;
    }
  }
  r.text("port", s.port);
  r.text("attachment_dir", s.attachment_dir);
  r.integer("sync_interval", s.sync_interval);
  r.boolean("spam_log", s.spam_log);
  r.text("spam_log_dir", s.spam_log_dir);
  // Checked once at the end; one wrong type rejects the whole file, so TryLoad does not apply half
  // of it.
  if (!err.empty()) return fail(fmt::format("parse {}: {}", path, err));
  return std::optional<SetupFile>(std::move(s));
}

Result<std::optional<DBConfig>> LoadDBOverride(const Config* keys) {
  std::string path = DBConfigPath();
  auto bytes = read_optional(path);
  if (!bytes) return fail(bytes.error());
  if (!bytes->has_value()) return std::optional<DBConfig>();
  auto v = parse_file_json(path, **bytes);
  if (!v) return fail(v.error());
  std::string err;
  Reader r{*v, &err};
  DBConfig d;
  int64_t port = 0;
  r.text("host", d.host);
  r.integer("port", port);
  r.text("name", d.name);
  r.text("user", d.user);
  r.text("pass", d.pass);
  r.text("pass_enc", d.pass_enc);
  if (!err.empty()) return fail(fmt::format("parse {}: {}", path, err));
  if (d.host.empty() || d.name.empty() || d.user.empty()) {
    return fail(fmt::format("{}: host, name and user are required", path));
  }
  // Without keys pass_enc stays sealed and pass holds only what the file says in plain text. With
  // keys the decrypted password replaces a plain one.
  if (keys != nullptr && !d.pass_enc.empty()) {
    auto plain = keys->DecryptPassword(d.pass_enc);
    if (!plain) {
      // The Auth kind is what TryLoad tests to stop the start; other errors only cost the
      // override.
      return fail(fmt::format("{}: stored database password does not decrypt: {}", path, plain.error().message()),
                  ErrorKind::Auth);
    }
    d.pass = std::move(*plain);
  }
  d.port = (port <= 0 || port > 65535) ? kDefaultDBPort : static_cast<int>(port);
  return std::optional<DBConfig>(std::move(d));
}

Status SaveDBOverride(const Config& keys, const std::string& host, int port, const std::string& name,
                      const std::string& user, const std::string& pass) {
  json::Value v = json::Value::object();
  v["host"] = host;
  v["port"] = port;
  v["name"] = name;
  v["user"] = user;
  // An empty password writes no pass_enc, and TryLoad then keeps the password of the earlier
  // layers. `keys` must hold the same encryption key that the next start derives, or that start
  // stops.
  if (!pass.empty()) {
    auto sealed = keys.EncryptPassword(pass);
    if (!sealed) return wrap(sealed.error(), "encrypt database password");
    v["pass_enc"] = *sealed;
  }
  return files::write_private_atomic(DBConfigPath(), json::dump(v, 2));
}

bool HasDBOverride() {
  std::error_code ec;
  return std::filesystem::exists(DBConfigPath(), ec);
}

bool DBConfigured() {
  if (env("DB_HOST") || env("DB_NAME")) return true;
  // Called without keys, so a stored password that does not decrypt still counts as configured; a
  // file that fails to load does not.
  if (auto o = LoadDBOverride(); o && o->has_value()) return true;
  if (auto s = LoadSetupFile(); s && s->has_value() && (*s)->db) return true;
  return false;
}

}  // namespace mq::config
