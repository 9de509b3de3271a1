// User settings rows on both engines: defaults, the row made on first read,
// stored values read through their fixed lists, and the saves.
#include <gtest/gtest.h>

#include "accounts/people.h"
#include "accounts/settings.h"
#include "db/db_fixture.h"

namespace mq::accounts {
namespace {


class Settings : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(add_user(kAnn));
  }
  models::UserSettings read() {
    auto s = GetUserSettings(kAnn);
    EXPECT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : models::UserSettings{};
  }
  // The raw stored text of one column ("<null>" for NULL).
  std::string stored(const char* column) {
    auto row = pool().query_row(std::string("SELECT ") + column + " FROM user_settings WHERE email = ?", {kAnn});
    if (!row) return "<no row>";
    return (*row)[0].is_null() ? "<null>" : row->text(0);
  }
  std::string as_json(const models::UserSettings& s) {
    json::Value j = s;
    return json::dump(j);
  }
};

TEST_P(Settings, FirstReadCreatesTheRowAndReturnsDefaults) {
  EXPECT_EQ(count("user_settings"), 0);
  auto first = read();
  EXPECT_EQ(as_json(first), as_json(DefaultUserSettings(kAnn)));
  EXPECT_EQ(count("user_settings"), 1);
  EXPECT_EQ(stored("dark_mode"), "1");
  EXPECT_EQ(stored("chat_sound"), "<null>");

  auto second = read();  // now from the row
  EXPECT_EQ(as_json(second), as_json(first));
  EXPECT_EQ(count("user_settings"), 1);
}

TEST_P(Settings, StoredValuesAreReadThroughTheirLists) {
  ASSERT_TRUE(read().DarkMode);
  struct Case {
    const char* column;
    const char* value;  // nullptr stores NULL
    std::string (*field)(const models::UserSettings&);
    const char* expected;
  } cases[] = {
      {"chat_sound", "PING", [](const auto& s) { return s.ChatSound; }, "ping"},
      {"chat_sound", "bell", [](const auto& s) { return s.ChatSound; }, "ping"},
      {"chat_sound", "chime", [](const auto& s) { return s.ChatSound; }, "chime"},
      {"chat_notify_scope", "DM", [](const auto& s) { return s.ChatNotifyScope; }, "all"},
      {"chat_notify_scope", "dm", [](const auto& s) { return s.ChatNotifyScope; }, "dm"},
      {"sort_order", "ASC", [](const auto& s) { return s.SortOrder; }, "desc"},
      {"sort_order", "asc", [](const auto& s) { return s.SortOrder; }, "asc"},
      {"chat_upload_types", " .PDF; png", [](const auto& s) { return s.ChatUploadTypes; }, "pdf,png"},
      {"chat_upload_types", nullptr, [](const auto& s) { return s.ChatUploadTypes; }, ""},
      {"signature", nullptr, [](const auto& s) { return s.Signature; }, ""},
      {"notifications_enabled", nullptr,
       [](const auto& s) { return std::string(s.NotificationsEnabled ? "on" : "off"); }, "on"},
      {"notifications_enabled", "0",
       [](const auto& s) { return std::string(s.NotificationsEnabled ? "on" : "off"); }, "off"},
  };
  for (const auto& c : cases) {
    db::Value v = c.value ? db::Value(c.value) : db::Value(nullptr);
    ASSERT_TRUE(pool().exec(std::string("UPDATE user_settings SET ") + c.column + " = ? WHERE email = ?", {v, kAnn}));
    EXPECT_EQ(c.field(read()), c.expected) << c.column << " = " << (c.value ? c.value : "NULL");
  }
}

TEST_P(Settings, SettingsFormNormalisesSortAndKeepsTheChatSettings) {
  ASSERT_TRUE(UpdateUserSettingsChatSound(kAnn, "chime"));
  ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(kAnn, "dm"));
  ASSERT_TRUE(UpdateUserSettingsChatUploadTypes(kAnn, "pdf png"));
  ASSERT_TRUE(UpdateUserSettingsNotifying(kAnn, false, "-- \nAnn", true, true, false, "newest"));
  EXPECT_EQ(stored("sort_order"), "desc");
  auto s = read();
  EXPECT_FALSE(s.DarkMode);
  EXPECT_EQ(s.Signature, "-- \nAnn");
  EXPECT_TRUE(s.CalendarNewTab);
  EXPECT_TRUE(s.ContactsNewTab);
  EXPECT_FALSE(s.NotificationsEnabled);
  EXPECT_EQ(s.SortOrder, "desc");
  EXPECT_EQ(s.ChatSound, "chime");
  EXPECT_EQ(s.ChatNotifyScope, "dm");
  EXPECT_EQ(s.ChatUploadTypes, "pdf,png");

  ASSERT_TRUE(UpdateUserSettingsNotifying(kAnn, true, "", false, false, true, "asc"));
  EXPECT_EQ(read().SortOrder, "asc");
  EXPECT_EQ(read().ChatSound, "chime");
}

TEST_P(Settings, FullSaveWritesANewRowWithNormalisedValues) {
  ASSERT_TRUE(updateUserSettingsFull(kAnn, true, "sig", false, true, true, "trumpet", "ASC"));
  EXPECT_EQ(stored("chat_sound"), "ping");
  EXPECT_EQ(stored("sort_order"), "desc");
  EXPECT_EQ(stored("chat_notify_scope"), "<null>");
  EXPECT_EQ(stored("chat_upload_types"), "<null>");
  EXPECT_EQ(read().Signature, "sig");
}

TEST_P(Settings, SingleSavesNormaliseAndInsertAMissingRow) {
  struct Case {
    Status (*save)(std::string_view, std::string_view);
    const char* column;
    const char* given;
    const char* stored;
  } cases[] = {
      {UpdateUserSettingsChatNotifyScope, "chat_notify_scope", "DM", "all"},
      {UpdateUserSettingsChatNotifyScope, "chat_notify_scope", "dm", "dm"},
      {UpdateUserSettingsChatSound, "chat_sound", "bell", "ping"},
      {UpdateUserSettingsChatSound, "chat_sound", "off", "off"},
      {UpdateUserSettingsChatUploadTypes, "chat_upload_types", " .PDF; png,,jpg png ", "pdf,png,jpg"},
      {UpdateUserSettingsChatUploadTypes, "chat_upload_types", "p-d-f", ""},  // empty text, not NULL
      {UpdateUserSettingsChatUploadTypes, "chat_upload_types", "pdf,*", "*"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool().exec("DELETE FROM user_settings"));
    ASSERT_TRUE(c.save(kAnn, c.given));
    EXPECT_EQ(stored(c.column), c.stored) << c.given;
    EXPECT_EQ(stored("dark_mode"), "1") << c.given;
    // A second save on the existing row touches only its own column.
    ASSERT_TRUE(pool().exec("UPDATE user_settings SET dark_mode = 0 WHERE email = ?", {kAnn}));
    ASSERT_TRUE(c.save(kAnn, c.given));
    EXPECT_EQ(stored(c.column), c.stored) << c.given;
    EXPECT_EQ(stored("dark_mode"), "0") << c.given;
  }
}

TEST_P(Settings, ChatNotificationFollowsTheScope) {
  EXPECT_TRUE(ChatNotifiesKind(kAnn, "channel"));
  EXPECT_TRUE(ChatNotifiesKind(kAnn, "dm"));
  ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(kAnn, "dm"));
  EXPECT_FALSE(ChatNotifiesKind(kAnn, "channel"));
  EXPECT_TRUE(ChatNotifiesKind(kAnn, "dm"));
}

TEST_P(Settings, NotificationSwitch) {
  Error err;
  EXPECT_TRUE(GetUserNotificationsEnabled(kAnn, &err));
  EXPECT_EQ(err.message(), "");
  ASSERT_TRUE(UpdateUserSettingsNotifying(kAnn, true, "", false, false, false, "desc"));
  EXPECT_FALSE(GetUserNotificationsEnabled(kAnn));
}

TEST_P(Settings, UnreadableSettingsStillNotify) {
  ASSERT_TRUE(UpdateUserSettingsChatNotifyScope(kAnn, "dm"));
  ASSERT_TRUE(UpdateUserSettingsNotifying(kAnn, true, "", false, false, false, "desc"));
  db::install(nullptr);  // no database: every call fails
  Error err;
  EXPECT_TRUE(GetUserNotificationsEnabled(kAnn, &err));
  EXPECT_NE(err.message(), "");
  EXPECT_TRUE(ChatNotifiesKind(kAnn, "channel"));
  EXPECT_FALSE(GetUserSettings(kAnn));
  EXPECT_FALSE(UpdateUserSettingsChatSound(kAnn, "pop"));
  EXPECT_FALSE(UpdateUserSettingsNotifying(kAnn, true, "", false, false, true, "asc"));
}

// The list read answers what the single read answers for every address,
// across the chunk boundary, and makes the rows the single read makes.
TEST_P(Settings, ListReadEqualsTheSingleReads) {
  // Addresses in four kinds by i % 4: no row (created with notifications
  // on), on, off, NULL (reads as on). Rows go in by two statements.
  std::vector<std::string> emails;
  std::vector<bool> want;
  std::string users = "INSERT INTO users (email) VALUES ", settings =
      "INSERT INTO user_settings (email, notifications_enabled) VALUES ";
  db::Args userArgs, settingArgs;
  for (int i = 0; i < 505; ++i) {
    const std::string e = "u" + std::to_string(i) + "@x.test";
    emails.push_back(e);
    users += i ? ", (?)" : "(?)";
    userArgs.push_back(e);
    want.push_back(i % 4 != 2);
    if (i % 4 == 0 && i < 40) continue;  // a few without a row
    if (i % 4 == 0) {
      settings += settingArgs.empty() ? "(?, ?)" : ", (?, ?)";
      settingArgs.push_back(e);
      settingArgs.push_back(true);
      continue;
    }
    settings += settingArgs.empty() ? "(?, ?)" : ", (?, ?)";
    settingArgs.push_back(e);
    settingArgs.push_back(i % 4 == 3 ? db::Value() : db::Value(i % 4 == 1));
  }
  ASSERT_TRUE(pool().exec(users, userArgs));
  ASSERT_TRUE(pool().exec(settings, settingArgs));
  ASSERT_TRUE(UpdateUserSettingsNotifying(kAnn, true, "", false, false, false, "desc"));
  emails.push_back(kAnn);
  want.push_back(false);
  emails.push_back(emails[2]);  // the same address twice
  want.push_back(false);
  EXPECT_EQ(GetUsersNotificationsEnabled(emails), want);
  EXPECT_EQ(count("user_settings"), 506);  // the missing rows were made
  // The single reads agree on every kind, at both ends of the list.
  for (size_t i : {0u, 1u, 2u, 3u, 500u, 501u, 502u, 503u, 505u, 506u}) {
    EXPECT_EQ(GetUserNotificationsEnabled(emails[i]), want[i]) << emails[i];
  }
  EXPECT_TRUE(GetUsersNotificationsEnabled({}).empty());
  db::install(nullptr);
  EXPECT_EQ(GetUsersNotificationsEnabled({kAnn, "x@x.test"}), (std::vector<bool>{true, true}));
}

MQ_DB_ENGINES(Settings);

}  // namespace
}  // namespace mq::accounts
