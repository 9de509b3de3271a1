/*
 * Checks how the settings are put together and what happens to values that cannot be used.
 * Environment variables come first, setup.json is laid over them and dbconfig.json over its
 * database part; most tests set variables or write one of those files, load, and compare the
 * resulting Config. The process environment is shared by all tests, so the main fixture clears it
 * around each one and points both file paths into a temporary folder. The remaining tests cover
 * the encrypted password format, the key derived from the signing secret, swapping mail servers
 * while they are read, and the display time zone.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "support/services.h"

namespace mq::config {
namespace {

// Every variable Load() reads, cleared before each test so the machine's
// environment cannot leak in.
const char* kVars[] = {"DOMAIN", "ORIGIN", "IMAP_HOST", "IMAP_PORT", "IMAP_TLS", "SMTP_HOST",
                       "SMTP_PORT", "SMTP_TLS", "DB_HOST", "DB_PORT", "DB_NAME", "DB_USER",
                       "DB_PASS", "JWT_SECRET", "SYNC_INTERVAL", "ATTACHMENT_DIR", "PORT",
                       "SPAM_LOG", "SPAM_LOG_DIR", "SQLITE_PATH", "AUTO_TLS_DOMAINS",
                       "AUTO_TLS_EMAIL", "AUTO_TLS_STAGING", "AUTO_TLS_CA", "AUTO_TLS_ROOT_CERT",
                       "DISABLE_HTTP", "SETUP_PATH", "DBCONFIG_PATH", "CLUSTER_ROLE",
                       "CLUSTER_SHARD_INDEX", "CLUSTER_SHARD_COUNT", "APNS_ENV", "MAX_CONNECTIONS",
                       "MAX_UPLOAD_SPILL_MB", "MAX_STREAMS_PER_ACCOUNT"};

// Each test gets a new fixture object and so its own folder. The environment belongs to the whole
// process, so it is cleared both before and after a test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    // These two come after the clearing loop because they are in the list themselves. Neither file
    // exists until a test writes it, so by default both file layers are absent.
    setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void write(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of the statement, so a load() right after it sees
    // the whole text. Binary mode keeps the bytes as given.
    std::ofstream(dir / name, std::ios::binary) << body;
  }
  Config load() {
    auto c = TryLoad();
    // A failed load is reported without ending the test, and the caller then gets a default
    // Config. The message is built only on failure, so error() is not called on a good result.
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Config{};
  }
  test::TempDir dir;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  Config c = load();
  EXPECT_EQ(c.Domain, "localhost");
  EXPECT_EQ(c.Origin, "http://localhost:5174");
  EXPECT_EQ(c.IMAPHost, "localhost");
  EXPECT_EQ(c.IMAPPort, 993);
  EXPECT_TRUE(c.IMAPTLS);
  EXPECT_EQ(c.SMTPPort, 587);
  EXPECT_EQ(c.DBPort, 3306);
  EXPECT_EQ(c.DBName, "mailquill");
  EXPECT_EQ(c.DBPass, kDefaultDBPass);
  // Loading accepts the default secret; turning it down is left to ValidateJWTSecret.
  EXPECT_EQ(c.JWTSecret, "set-this-value-before-use01");
  EXPECT_EQ(c.SyncInterval, 300);
  EXPECT_EQ(c.AttachmentDir, "./attachments");
  EXPECT_EQ(c.Port, "5174");
  EXPECT_FALSE(c.PortSet);  // the server labels its node with the bound port
  EXPECT_FALSE(c.SpamLog);
  EXPECT_EQ(c.SQLitePath, "mailquill.db");
  EXPECT_EQ(c.MaxConnections, 512);
  // A key is derived even from the default secret, so encryption has its 32 bytes in this case
  // too.
  EXPECT_EQ(c.EncryptionKey.size(), 32u);
  EXPECT_FALSE(c.SecureCookies());
}

// An empty value counts as unset and gives the default. A switch is on only for the exact words,
// so "TRUE" and " true" turn TLS off rather than leaving the default on. A bad number does keep
// its default, and " 143" is bad because ports are not trimmed. AUTO_TLS_DOMAINS is trimmed and
// DOMAIN is not. PORT=5174 equals the default but still sets PortSet, which records that a value
// was given.
TEST_F(ConfigTest, EnvironmentValuesParseStrictly) {
  struct Case { const char* var; const char* value; std::function<void(const Config&)> check; };
  const Case cases[] = {
      {"IMAP_TLS", "TRUE", [](const Config& c) { EXPECT_FALSE(c.IMAPTLS); }},
      {"IMAP_TLS", "True", [](const Config& c) { EXPECT_FALSE(c.IMAPTLS); }},
      {"IMAP_TLS", " true", [](const Config& c) { EXPECT_FALSE(c.IMAPTLS); }},
      {"IMAP_TLS", "yes", [](const Config& c) { EXPECT_TRUE(c.IMAPTLS); }},
      {"IMAP_TLS", "1", [](const Config& c) { EXPECT_TRUE(c.IMAPTLS); }},
      {"IMAP_TLS", "", [](const Config& c) { EXPECT_TRUE(c.IMAPTLS); }},
      {"IMAP_PORT", "abc", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 993); }},
      {"IMAP_PORT", " 143", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 993); }},
      {"IMAP_PORT", "143", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 143); }},
      {"JWT_SECRET", "", [](const Config& c) { EXPECT_TRUE(c.UsesDefaultJWTSecret()); }},
      {"AUTO_TLS_DOMAINS", "  a.example  ", [](const Config& c) { EXPECT_EQ(c.AutoTLSDomains, "a.example"); }},
      {"DOMAIN", "  keep  ", [](const Config& c) { EXPECT_EQ(c.Domain, "  keep  "); }},
      {"ORIGIN", "https://mail.example", [](const Config& c) { EXPECT_TRUE(c.SecureCookies()); }},
      {"ORIGIN", "HTTPS://mail.example", [](const Config& c) { EXPECT_FALSE(c.SecureCookies()); }},
      {"PORT", "5174", [](const Config& c) { EXPECT_TRUE(c.PortSet); }},
      {"PORT", "", [](const Config& c) { EXPECT_FALSE(c.PortSet); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    setenv(tc.var, tc.value, 1);
    tc.check(load());
    // Removed at once so that the next row sees only its own variable.
    unsetenv(tc.var);
  }
}

// Each row sets one variable and checks both the value in use and the warning about it. The two
// can differ from the default: IMAP_TLS defaults to on, yet "TRUE" gives off, and the warning must
// name what is really used. Database names that resemble "sqlite" are warned about but kept, while
// "sql" and "mailquill" pass silently. MAX_CONNECTIONS is trimmed, so " 64 " is 64 and blanks
// count as unset, unlike the ports.
TEST_F(ConfigTest, UnreadableSettingsKeepTheirFallbackAndSayWhatIsUsed) {
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const Config&)> check;
    const char* warning;  // "" = no warning
  };
  const Case cases[] = {
      {"IMAP_PORT", "abc", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 993); },
       "IMAP_PORT=\"abc\" is not a whole number; using 993"},
      {"IMAP_PORT", "70000", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 993); },
       "IMAP_PORT=\"70000\" is not a port (1-65535); using 993"},
      // Would wrap around to 993 if cut to 32 bits unchecked.
      {"IMAP_PORT", "4294968289", [](const Config& c) { EXPECT_EQ(c.IMAPPort, 993); },
       "IMAP_PORT=\"4294968289\" is not a port (1-65535); using 993"},
      {"SMTP_PORT", "0", [](const Config& c) { EXPECT_EQ(c.SMTPPort, 587); },
       "SMTP_PORT=\"0\" is not a port (1-65535); using 587"},
      {"DB_PORT", "3307", [](const Config& c) { EXPECT_EQ(c.DBPort, 3307); }, ""},
      {"IMAP_TLS", "TRUE", [](const Config& c) { EXPECT_FALSE(c.IMAPTLS); },
       "IMAP_TLS=\"TRUE\" is not one of true, 1, yes (on) or false, 0, no (off); using false"},
      {"SMTP_TLS", "on", [](const Config& c) { EXPECT_FALSE(c.SMTPTLS); }, "SMTP_TLS=\"on\" is not one of"},
      {"IMAP_TLS", "no", [](const Config& c) { EXPECT_FALSE(c.IMAPTLS); }, ""},
      {"IMAP_TLS", "yes", [](const Config& c) { EXPECT_TRUE(c.IMAPTLS); }, ""},
      {"SYNC_INTERVAL", "5m", [](const Config& c) { EXPECT_EQ(c.SyncInterval, 300); },
       "SYNC_INTERVAL=\"5m\" is not a whole number; using 300"},
      {"DB_NAME", "sqlite3", [](const Config& c) { EXPECT_EQ(c.DBName, "sqlite3"); },
       "DB_NAME=\"sqlite3\" is not \"sqlite\" (exactly, lower case); using the MariaDB/MySQL database "
       "\"sqlite3\" at localhost:3306"},
      {"DB_NAME", "SQLite", [](const Config& c) { EXPECT_EQ(c.DBName, "SQLite"); }, "DB_NAME=\"SQLite\" is not"},
      {"DB_NAME", "sqlte", [](const Config&) {}, "DB_NAME=\"sqlte\" is not"},
      {"DB_NAME", "slqite", [](const Config&) {}, "DB_NAME=\"slqite\" is not"},
      {"DB_NAME", "mailquill", [](const Config&) {}, ""},
      {"MAX_CONNECTIONS", " 64 ", [](const Config& c) { EXPECT_EQ(c.MaxConnections, 64); }, ""},
      {"MAX_CONNECTIONS", "   ", [](const Config& c) { EXPECT_EQ(c.MaxConnections, 512); }, ""},
      {"MAX_CONNECTIONS", "lots", [](const Config& c) { EXPECT_EQ(c.MaxConnections, 512); },
       "MAX_CONNECTIONS=\"lots\" is not a whole number above 0; using 512"},
      {"MAX_CONNECTIONS", "0", [](const Config& c) { EXPECT_EQ(c.MaxConnections, 512); },
       "MAX_CONNECTIONS=\"0\" is not a whole number above 0; using 512"},
      {"MAX_CONNECTIONS", "-3", [](const Config& c) { EXPECT_EQ(c.MaxConnections, 512); },
       "MAX_CONNECTIONS=\"-3\" is not a whole number above 0; using 512"},
      {"MAX_UPLOAD_SPILL_MB", "100", [](const Config& c) { EXPECT_EQ(c.MaxUploadSpillMB, 100); }, ""},
      {"MAX_UPLOAD_SPILL_MB", "", [](const Config& c) { EXPECT_EQ(c.MaxUploadSpillMB, 2048); }, ""},
      {"MAX_UPLOAD_SPILL_MB", "0", [](const Config& c) { EXPECT_EQ(c.MaxUploadSpillMB, 2048); },
       "MAX_UPLOAD_SPILL_MB=\"0\" is not a whole number above 0; using 2048"},
      {"MAX_STREAMS_PER_ACCOUNT", "4", [](const Config& c) { EXPECT_EQ(c.MaxStreamsPerAccount, 4); }, ""},
      {"MAX_STREAMS_PER_ACCOUNT", "", [](const Config& c) { EXPECT_EQ(c.MaxStreamsPerAccount, 32); }, ""},
      {"MAX_STREAMS_PER_ACCOUNT", "many", [](const Config& c) { EXPECT_EQ(c.MaxStreamsPerAccount, 32); },
       "MAX_STREAMS_PER_ACCOUNT=\"many\" is not a whole number above 0; using 32"},
      {"DB_NAME", "sql", [](const Config&) {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    setenv(tc.var, tc.value, 1);
    Config c = load();
    tc.check(c);
    if (*tc.warning == '\0') {
      EXPECT_TRUE(c.Warnings.empty()) << c.Warnings.front();
    } else {
      // Exactly one warning, so a setting must not be reported twice. A failure here leaves the
      // loop before unsetenv, and TearDown then clears the variable.
      ASSERT_EQ(c.Warnings.size(), 1u);
      // Only the start is compared, so a row may give a shortened text, as the one for SMTP_TLS=on
      // does.
      EXPECT_TRUE(c.Warnings[0].starts_with(tc.warning)) << c.Warnings[0];
    }
    unsetenv(tc.var);
  }
}

// Only the folder has to exist, since the database file can be created on first use. That is why
// mail.db directly in the temporary folder gives no warning although the file is not there.
TEST_F(ConfigTest, SQLiteFileInAMissingFolderIsWarnedAbout) {
  setenv("DB_NAME", "sqlite", 1);
  setenv("SQLITE_PATH", (dir / "missing" / "mail.db").c_str(), 1);
  Config c = load();
  ASSERT_EQ(c.Warnings.size(), 1u);
  EXPECT_EQ(c.Warnings[0], "SQLITE_PATH=" + text::quote((dir / "missing" / "mail.db").string()) +
                               ": the folder " + text::quote((dir / "missing").string()) +
                               " does not exist; the database file cannot be created there");
  setenv("SQLITE_PATH", (dir / "mail.db").c_str(), 1);
  EXPECT_TRUE(load().Warnings.empty());
  // Only for SQLite: a MariaDB/MySQL database never reads the path.
  setenv("SQLITE_PATH", (dir / "missing" / "mail.db").c_str(), 1);
  setenv("DB_NAME", "mailquill", 1);
  EXPECT_TRUE(load().Warnings.empty());
}

// Load() is the logging counterpart of TryLoad(): the warnings TryLoad leaves in the Config are
// written out with the "[config]" prefix. The secret used here is too short, yet loading goes on
// and must not print it.
TEST_F(ConfigTest, LoadLogsEachWarningAndNoSecret) {
  setenv("IMAP_PORT", "abc", 1);
  setenv("DB_PASS", "the-db-password", 1);
  setenv("JWT_SECRET", "short-secret", 1);
  // Has to exist before Load() runs, since it can only collect lines written during its lifetime.
  log::Capture logs;
  Config c = Load();
  EXPECT_TRUE(logs.contains("[config] IMAP_PORT=\"abc\" is not a whole number; using 993")) << logs.text();
  EXPECT_FALSE(logs.contains("the-db-password"));
  EXPECT_FALSE(logs.contains("short-secret"));
}

// The default secret is 27 characters long and would fail the length check too, so its reason
// shows that the comparison with the default is made first. The limit is inclusive: 31 characters
// fail and 32 pass.
TEST_F(ConfigTest, SigningSecretChecks) {
  struct Case { std::string secret; std::string reason; };
  const Case cases[] = {
      {"set-this-value-before-use01", "JWT_SECRET is the insecure default"},
      {std::string(31, 'x'), "JWT_SECRET is too short (<32 chars)"},
      {std::string(32, 'x'), ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.JWTSecret = tc.secret;
    auto e = c.ValidateJWTSecret();
    // No result means the secret is accepted, which the table writes as an empty reason.
    EXPECT_EQ(e ? e->Reason : "", tc.reason);
  }
  Config c;
  c.JWTSecret = "short";
  // The reason stands alone in Reason; message() adds the advice on how to set a better secret.
  EXPECT_EQ(c.ValidateJWTSecret()->message(),
            "JWT_SECRET is too short (<32 chars) — set JWT_SECRET to 32+ random bytes (e.g. run "
            "the setup wizard or: openssl rand -hex 32) and restart");
}

// Shows what the setup file replaces and what it leaves alone. The environment's secret and the
// file's differ on purpose, so the test can tell which one each result came from.
TEST_F(ConfigTest, SetupFileLayer) {
  setenv("JWT_SECRET", std::string(40, 'e').c_str(), 1);
  setenv("SPAM_LOG", "true", 1);
  write("setup.json", R"({"jwt_secret":"from-setup-file-0123456789abcdef0123","imap":{"port":1993},
    "db":{"engine":"sqlite"},"sync_interval":0,"origin":"","unknown":[1,2]})");
  Config c = load();
  EXPECT_EQ(c.JWTSecret, "from-setup-file-0123456789abcdef0123");
  // The key stays derived from the environment's secret.
  auto want = crypto::scrypt(std::string(40, 'e'), "ottawa-drum-pebble", 16384, 8, 1, 32);
  // The signing secret comes from the file but the encryption key does not: a setup file with a
  // new jwt_secret leaves passwords encrypted under the environment's secret readable.
  EXPECT_EQ(c.EncryptionKey, *want);
  EXPECT_EQ(c.ValidateEncryptionKeySecret(), std::nullopt);
  // The imap block is taken as a whole, so with only a port given the host becomes empty and TLS
  // goes off instead of keeping their defaults. The spam log is off as well, although the
  // environment says "true" and the file does not mention it.
  EXPECT_EQ(c.IMAPHost, "");
  EXPECT_EQ(c.IMAPPort, 1993);
  EXPECT_FALSE(c.IMAPTLS);
  EXPECT_FALSE(c.SpamLog);
  EXPECT_EQ(c.DBName, "sqlite");
  EXPECT_EQ(c.SQLitePath, "mailquill.db");
  // A zero interval and an empty origin count as not given, so the earlier values stay. The same
  // goes for the SQLite path, which the db block leaves out.
  EXPECT_EQ(c.SyncInterval, 300);
  EXPECT_EQ(c.Origin, "http://localhost:5174");
  EXPECT_FALSE(c.PortSet);
  // Without a port in the file PortSet stayed false; a port given there counts as set, just like
  // one from the environment.
  write("setup.json", R"({"port":"7001"})");
  Config labelled = load();
  EXPECT_EQ(labelled.Port, "7001");
  EXPECT_TRUE(labelled.PortSet);
}

// The upper-case "DB" key is still recognised, and an empty engine selects MariaDB/MySQL. The
// empty user and password are taken as they stand, since a database login may really have none,
// while the missing port keeps 3306.
TEST_F(ConfigTest, SetupDbBlockForMariaDbCopiesEmptyValues) {
  write("setup.json", R"({"DB":{"engine":"","host":"db.local","name":"mq","user":"","pass":""}})");
  Config c = load();
  EXPECT_EQ(c.DBHost, "db.local");
  EXPECT_EQ(c.DBName, "mq");
  EXPECT_EQ(c.DBUser, "");
  EXPECT_EQ(c.DBPass, "");
  EXPECT_EQ(c.DBPort, 3306);
}

// One value of the wrong type drops the whole file, not just that field. The load still succeeds
// on the environment's values, and the parse message goes to stderr, so the capture has to enclose
// the call.
TEST_F(ConfigTest, BrokenSetupFileIsSkippedWithAMessage) {
  setenv("ORIGIN", "http://env.example", 1);
  write("setup.json", R"({"origin": 5})");
  testing::internal::CaptureStderr();
  Config c = load();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.Origin, "http://env.example");
  EXPECT_NE(err.find("[config] parse "), std::string::npos) << err;
}

// dbconfig.json outranks the SQLite choice in setup.json. Port 0 becomes 3306, and an empty
// password in the file lets DB_PASS through.
TEST_F(ConfigTest, OverrideFileLayer) {
  write("setup.json", R"({"db":{"engine":"sqlite","path":"x.db"}})");
  write("dbconfig.json", R"({"host":"h","port":0,"name":"n","user":"u","pass":""})");
  setenv("DB_PASS", "envpass", 1);
  Config c = load();
  EXPECT_EQ(c.DBHost, "h");
  EXPECT_EQ(c.DBPort, 3306);
  EXPECT_EQ(c.DBName, "n");  // a valid override selects MariaDB/MySQL
  EXPECT_EQ(c.DBPass, "envpass");

  // Without a name the override is incomplete and is dropped as a whole: host "h" is not used, and
  // the choice of SQLite in setup.json stands again.
  write("dbconfig.json", R"({"host":"h","user":"u"})");
  testing::internal::CaptureStderr();
  Config d = load();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.DBName, "sqlite");
  std::string path = (dir / "dbconfig.json").string();
  EXPECT_NE(err.find("[config] " + path + ": host, name and user are required — using environment DB settings"),
            std::string::npos) << err;
}

TEST_F(ConfigTest, SaveDBOverrideWritesPrivateIndentedFile) {
  // The saving call takes a loaded Config because the encryption key for the password comes from
  // it.
  Config keys = load();
  ASSERT_TRUE(SaveDBOverride(keys, "db", 3307, "mq", "user", ""));
  std::string path = (dir / "dbconfig.json").string();
  // An empty password leaves the field out altogether, both in clear and encrypted.
  EXPECT_EQ(test::read_file(path),
            "{\n  \"host\": \"db\",\n  \"port\": 3307,\n  \"name\": \"mq\",\n  \"user\": \"user\"\n}");
  // The file can hold database credentials, so only its owner may read or write it. The check
  // below makes sure that no ".tmp" copy is left beside it.
  EXPECT_EQ(files::mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(HasDBOverride());
}

// The password never lies in the file in clear; the next start decrypts it,
// still reads the plain "pass" of older files, and refuses to start on one
// that does not decrypt rather than fall back to another database.
TEST_F(ConfigTest, DBOverridePasswordIsStoredEncrypted) {
  Config keys = load();
  ASSERT_TRUE(SaveDBOverride(keys, "db", 3307, "mq", "user", "p\"w s3cret"));
  std::string path = (dir / "dbconfig.json").string();
  std::string stored = test::read_file(path);
  // Searches for a part of the password without the quote character, because JSON would escape
  // that quote and a search for the full text could miss a clear copy.
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("\"pass\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"pass_enc\""), std::string::npos) << stored;
  // Without a key the override still loads, only with an empty password, so host and name can be
  // read by a caller that cannot decrypt. The outer result says whether reading worked, the inner
  // one whether there is an override at all.
  auto bare = LoadDBOverride();
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ((*bare)->pass, "");
  auto o = LoadDBOverride(&keys);
  ASSERT_TRUE(o && o->has_value());
  EXPECT_EQ((*o)->pass, "p\"w s3cret");
  EXPECT_EQ(load().DBPass, "p\"w s3cret");

  write("dbconfig.json", R"({"host":"db","port":3307,"name":"mq","user":"user","pass":"old plain"})");
  EXPECT_EQ(load().DBPass, "old plain");

  // Another signing secret derives another key.
  ASSERT_TRUE(SaveDBOverride(keys, "db", 3307, "mq", "user", "pw"));
  ::setenv("JWT_SECRET", "another-signing-secret-of-enough-length-0123", 1);
  // The file was written with the key from the earlier secret. The load must fail with the file's
  // path in the message.
  auto refused = TryLoad();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(path + ": stored database password does not decrypt: "))
      << refused.error().message();
}

// What counts is that DB_NAME is present, not its value, so even an empty one means the database
// was chosen. A setup file counts only if it has a db block.
TEST_F(ConfigTest, DBConfiguredSources) {
  EXPECT_FALSE(DBConfigured());
  setenv("DB_NAME", "", 1);
  EXPECT_TRUE(DBConfigured());
  unsetenv("DB_NAME");
  write("setup.json", R"({"origin":"x"})");
  EXPECT_FALSE(DBConfigured());
  write("setup.json", R"({"db":{"engine":"sqlite"}})");
  EXPECT_TRUE(DBConfigured());
}

// The role is trimmed and lower-cased, and an unknown one such as "primary" becomes "all". A shard
// count of 0 is raised to 1, and with one shard the node owns every address. Index 5 lies outside
// 0 to 3 for a count of 4 and falls back to 0.
TEST_F(ConfigTest, ClusterRolesAndShards) {
  setenv("CLUSTER_ROLE", "  Worker ", 1);
  setenv("CLUSTER_SHARD_COUNT", "0", 1);
  auto c = LoadCluster();
  EXPECT_EQ(c.Role, "worker");
  EXPECT_EQ(c.ShardCount, 1);
  EXPECT_TRUE(c.OwnsUser("anyone@example.com"));
  setenv("CLUSTER_ROLE", "primary", 1);
  setenv("CLUSTER_SHARD_COUNT", "4", 1);
  setenv("CLUSTER_SHARD_INDEX", "5", 1);
  c = LoadCluster();
  EXPECT_EQ(c.Role, "all");
  EXPECT_EQ(c.ShardIndex, 0);
  ClusterConfig two{"all", 0, 2};
  ClusterConfig other{"all", 1, 2};
  for (const char* addr : {"alice@example.com", "bob@example.org", "x@y"}) {
    // Unequal answers mean that exactly one of the two shards owns the address: no user is left
    // out and none is served twice.
    EXPECT_NE(two.OwnsUser(addr), other.OwnsUser(addr)) << addr;
    EXPECT_EQ(two.OwnsUser(addr), two.OwnsUser(std::string("  ") + addr + " ")) << addr;
  }
  EXPECT_EQ(two.OwnsUser("alice@example.com"), two.OwnsUser("ALICE@EXAMPLE.COM"));
}

// The two settings differ in every field, so a mix of them is noticed. The 300-character hosts and
// the short ones also make each swap change the string lengths, which a read without protection
// could catch half done.
TEST(MailServers, ReplacedWhileReadAlwaysReadsOneWholeSetting) {
  Config c;
  const MailServers a{std::string(300, 'a'), 1, true, std::string(300, 'b'), 2, true};
  const MailServers b{"imap.short", 3, false, "smtp.short", 4, false};
  // Set before the writer starts, so the reader cannot meet the empty initial setting, which
  // matches neither a nor b.
  c.SetMailServers(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) c.SetMailServers(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    MailServers m = c.GetMailServers();
    // The port tells which setting this copy claims to be; the other fields must then come from
    // the same one.
    const MailServers& want = m.IMAPPort == 1 ? a : b;
    ASSERT_EQ(m.IMAPHost, want.IMAPHost);
    ASSERT_EQ(m.SMTPHost, want.SMTPHost);
    ASSERT_EQ(m.SMTPPort, want.SMTPPort);
    ASSERT_EQ(m.IMAPTLS, want.IMAPTLS);
  }
  stop = true;
  // The writer uses c, a, b and stop by reference, so it has to end before these locals go away.
  writer.join();
}

class PasswordTest : public ::testing::Test {
 protected:
  // Derives the key directly, with the same scrypt parameters the setup file test expects from a
  // load, so these tests need no environment variables.
  Config cfg() {
    Config c;
    c.EncryptionKey = *crypto::scrypt(std::string(32, 's'), kEncryptionSalt, 16384, 8, 1, 32);
    return c;
  }
};

TEST_F(PasswordTest, StoredFormRoundTrips) {
  Config c = cfg();
  for (std::string pw : {std::string(""), std::string("hunter2"), std::string("pä:ss\"word")}) {
    auto s = c.EncryptPassword(pw);
    ASSERT_TRUE(s);
    // The form is three hex fields joined by colons: 24 digits, 32 digits and two per password
    // byte, so 24 + 1 + 32 + 1 = 58 plus 2n. "hunter2" has 7 bytes and gives 72. Bytes count, not
    // characters: the two-byte "ä" takes four digits. An empty password is valid and gives exactly
    // 58.
    EXPECT_EQ(s->size(), 58 + 2 * pw.size());
    EXPECT_EQ((*s)[24], ':');
    EXPECT_EQ((*s)[57], ':');
    EXPECT_EQ(c.DecryptPassword(*s).value(), pw);
    auto again = c.EncryptPassword(pw);
    // The same password must not give the same text twice, or equal passwords could be spotted in
    // storage.
    EXPECT_NE(*again, *s);
    EXPECT_EQ(c.DecryptPassword(*again).value(), pw);
    // Hex digits are accepted in either case when decrypting.
    std::string upper = *s;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(c.DecryptPassword(upper).value(), pw);
  }
}

TEST_F(PasswordTest, MalformedAndTamperedValuesFail) {
  Config c = cfg();
  auto s = *c.EncryptPassword("secret");
  EXPECT_EQ(c.DecryptPassword("plaintext").error().message(), "invalid encrypted password format");
  EXPECT_EQ(c.DecryptPassword("aa:bb").error().message(), "invalid encrypted password format");
  EXPECT_FALSE(c.DecryptPassword(s + ":00").has_value());  // fourth field breaks hex of the third
  std::string tag = s;
  // Index 30 lies in the second field, which spans 25 to 56. Swapping one digit for another keeps
  // the text valid hex, so the failure has to come from the authentication and not from the format
  // check.
  tag[30] = tag[30] == '0' ? '1' : '0';
  EXPECT_FALSE(c.DecryptPassword(tag).has_value());
  std::string ct = s;
  // The last digit belongs to the encrypted password itself, which the tag covers too.
  ct.back() = ct.back() == '0' ? '1' : '0';
  EXPECT_FALSE(c.DecryptPassword(ct).has_value());
  Config other;
  other.EncryptionKey = *crypto::scrypt(std::string(32, 't'), kEncryptionSalt, 16384, 8, 1, 32);
  // An untouched value under another key fails with an error instead of returning garbage.
  EXPECT_FALSE(other.DecryptPassword(s).has_value());
}

// Compares the derived key with one computed by a separate program. Salt and cost numbers are
// spelled out in the command instead of taken from the constants, so a change to those constants,
// which would make stored passwords unreadable, fails here.
TEST_F(PasswordTest, KeyMatchesOpenSslCommandLine) {
  std::string secret = "0123456789abcdef0123456789abcdef";
  std::string cmd =
      "openssl kdf -keylen 32 -kdfopt pass:" + secret +
      " -kdfopt salt:ottawa-drum-pebble -kdfopt n:16384 -kdfopt r:8 -kdfopt p:1 SCRYPT 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  // The command's error output is merged into `out`, so a missing or failing openssl shows its own
  // message.
  ASSERT_EQ(pclose(p), 0) << out;
  std::string hex;
  // Keeps only the hex digits, in lower case, so separators and line ends in the printed key do
  // not matter and the result matches hex_encode.
  for (char ch : out)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  setenv("JWT_SECRET", secret.c_str(), 1);
  auto c = TryLoad();
  // This fixture does not clear the environment, so the variable is removed here, before an ASSERT
  // can end the test.
  unsetenv("JWT_SECRET");
  ASSERT_TRUE(c);
  EXPECT_EQ(crypto::hex_encode(c->EncryptionKey), hex);
}

TEST(DisplayTZ, InvalidZoneFallsBackWithLogLine) {
  log::Capture cap;
  setenv("DISPLAY_TZ", "Nowhere/Atlantis", 1);
  // The zone is looked up on the first call and then kept, so the variable must be set before that
  // call. The last check asks again with the variable gone and must get the same pointer.
  const auto* z = DisplayTZ();
  unsetenv("DISPLAY_TZ");
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(cap.contains("[config] DISPLAY_TZ=\"Nowhere/Atlantis\" invalid ("));
  EXPECT_TRUE(cap.contains("— falling back to server local time"));
  EXPECT_EQ(DisplayTZ(), z);  // resolved once
}

}  // namespace
}  // namespace mq::config
