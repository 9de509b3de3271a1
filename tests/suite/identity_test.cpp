// App names from the command line and from executable names.
#include "suite/identity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mq::suite {
namespace {

// Outer blanks go, case is ignored and one trailing "quill" is dropped: NOTEQUILL becomes note,
// which is accepted like notes. Plain "quill" leaves nothing, and an empty name means mail.
TEST(ParseAppTest, AcceptsTheAppNamesInAnyCaseWithOrWithoutQuill) {
  struct Case {
    std::string in;
    App want;
  } cases[] = {
      {"mail", App::Mail},
      {"", App::Mail},
      {"quill", App::Mail},
      {"MailQuill", App::Mail},
      {"  Notes \t", App::Notes},
      {"\tMail\n", App::Mail},
      {"note", App::Notes},
      {"NOTEQUILL", App::Notes},
      {"contact", App::Contacts},
      {"ContactQuill", App::Contacts},
      {"Calendar", App::Calendar},
      {"ChatQuill", App::Chat},
      {"\xC2\xA0" "chat\xE3\x80\x80", App::Chat},  // NBSP and ideographic space around
  };
  for (const auto& c : cases) {
    auto got = ParseApp(c.in);
    // ASSERT ends the test here, since a failed result has no value for the next line to read.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The message shows the input before trimming, with control bytes escaped. "mail quill" fails
// because dropping the suffix leaves "mail " with a blank that is not trimmed again.
TEST(ParseAppTest, RefusesOtherNamesQuotingTheInputAsGiven) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {" calendars", "unknown app \" calendars\" (want mail|calendar|notes|contacts|chat)"},
      {"foo", "unknown app \"foo\" (want mail|calendar|notes|contacts|chat)"},
      // The suffix goes once only.
      {"chatquillquill", "unknown app \"chatquillquill\" (want mail|calendar|notes|contacts|chat)"},
      {"mail\x01", "unknown app \"mail\\x01\" (want mail|calendar|notes|contacts|chat)"},
      {"mail quill", "unknown app \"mail quill\" (want mail|calendar|notes|contacts|chat)"},
  };
  for (const auto& c : cases) {
    auto got = ParseApp(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(got.error().is(ErrorKind::Invalid));
  }
}

// Both slash kinds separate folders on whichever system runs the test. chatquill.tar.exe loses
// .exe, and chatquill.tar is no app name, so the result is mail rather than an error.
TEST(FromExeNameTest, TakesTheFileNameWithoutExtensionAndFallsBackToMail) {
  struct Case {
    std::string path;
    App want;
  } cases[] = {
      {"C:\\Program Files\\MailQuill\\CalendarQuill.exe", App::Calendar},
      {"D:\\x\\NoteQuill.EXE", App::Notes},
      {"/opt/mq/ContactQuill", App::Contacts},
      {"C:\\Apps\\ChatQuill.exe", App::Chat},
      {"/home/u/Downloads/MailQuill-Setup.exe", App::Mail},
      {"/usr/lib/mq.d/notes", App::Notes},  // a dot in a folder is no extension
      {"chatquill.tar.exe", App::Mail},     // only the last extension goes
      {"C:/mixed\\seps/ChatQuill", App::Chat},
      {"", App::Mail},
      {".exe", App::Mail},
  };
  for (const auto& c : cases) EXPECT_EQ(FromExeName(c.path), c.want) << c.path;
}

TEST(IdentityTest, EachAppHasItsOwnSingleInstanceIdentifier) {
  std::set<std::string> ids;
  for (App a : {App::Mail, App::Calendar, App::Notes, App::Contacts, App::Chat}) {
    const Identity& id = IdentityOf(a);
    // Catches an identity stored under the wrong app.
    EXPECT_EQ(id.App, a);
    EXPECT_EQ(Key(a), id.Slug);
    EXPECT_EQ(id.SingleID, std::string(SingleIDPrefix()) + "." + id.Slug);
    // The set drops duplicates, so a final size of five proves that no two apps share an
    // identifier.
    ids.insert(id.SingleID);
    // Every display name parses back to its app.
    auto back = ParseApp(id.Name);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(IdentityOf(App::Mail).StartRoute, "/mailbox/me/inbox");
  EXPECT_EQ(IdentityOf(App::Notes).Name, "NoteQuill");
}

}  // namespace
}  // namespace mq::suite
