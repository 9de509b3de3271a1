// Server misbehaviour that Dovecot cannot be made to show on demand, played
// by a scripted peer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "imap/client.h"
#include "imap/script_server.h"

namespace mq::imap {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptServer;

Options plain(int port) {
  Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = Security::Plain;
  o.connect_timeout = 2s;
  o.read_timeout = 2s;
  return o;
}

// A selected mailbox and a UID FETCH of one body, answered by `reply`.
void fetch_answered_by(Peer& p, std::string_view reply) {
  p.preauth();
  p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
  p.expect("UID FETCH");
  p.send(reply);
}

struct Broken {
  const char* name;
  std::string reply;    // the server's answer to the FETCH
  Limits limits;
  ErrorKind kind;
  const char* message;  // part of the error text
  bool hang_up;         // the server drops the connection after its reply
};

TEST(Misbehaviour, BrokenFetchResponsesEndTheConnectionWithAnError) {
  Limits small;
  small.max_literal = 1000;
  small.max_line = 1000;
  small.max_responses = 5;
  std::string many;
  for (int i = 0; i < 6; ++i) many += "* 1 EXISTS\r\n";
  Broken cases[] = {
      {"drop in the middle of a literal", "* 1 FETCH (UID 1 BODY[] {100}\r\nonly ten b", {}, ErrorKind::Unavailable,
       "connection closed", true},
      // The literal is refused from its announcement: nothing is read or held.
      {"literal size over the limit", "* 1 FETCH (UID 1 BODY[] {5000000000}\r\n", small, ErrorKind::Invalid,
       "literal of 5000000000 bytes is over the limit", false},
      {"line over the limit", "* 1 FETCH (UID 1 FLAGS (" + std::string(2000, 'x') + "))\r\n", small,
       ErrorKind::Invalid, "response line longer than 1000 bytes", false},
      {"too many responses", many, small, ErrorKind::Invalid, "more than 5 responses", false},
      {"literal shorter than announced", "* 1 FETCH (UID 1 BODY[] {50}\r\nshort)\r\n7 OK done\r\n", {},
       ErrorKind::Unavailable, "connection closed", true},
      {"garbage", "* 1 FETCH (UID one)\r\n7 OK done\r\n", {}, ErrorKind::Unavailable, "unreadable", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](Peer& p) {
      fetch_answered_by(p, k.reply);
      if (k.hang_up) p.hang_up();
    });
    Options o = plain(server.port());
    o.limits = k.limits;
    auto c = Client::connect(o);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->select("INBOX"));
    FetchItems items;
    items.body = true;
    int delivered = 0;
    auto started = std::chrono::steady_clock::now();
    auto r = (*c)->uid_fetch(NumSet::all(), items, [&](Message&&) { ++delivered; });
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "no waiting for bytes that never come";
    EXPECT_TRUE(r.error().is(k.kind)) << r.error().message();
    EXPECT_NE(r.error().message().find(k.message), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("uid fetch: ")) << r.error().message();
    EXPECT_EQ(delivered, 0);
    auto after = (*c)->noop();
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().message().find("connection is closed"), std::string::npos);
  }
}

TEST(Misbehaviour, RefusedFetchIsAnErrorAndTheSessionGoesOn) {
  // A NO or BAD for a FETCH, after some messages or none, leaves a session
  // that answers the next command.
  struct Case {
    const char* name;
    bool by_uid;
    std::string untagged;
    std::string status;
    int delivered;
  };
  Case cases[] = {
      {"uid fetch refused", true, "", "NO [SERVERBUG] try again", 0},
      {"uid fetch refused after a message", true, "* 1 FETCH (UID 4 FLAGS ())\r\n", "NO partly gone", 1},
      {"fetch refused as bad", false, "", "BAD unknown item", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](Peer& p) {
      p.preauth();
      p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
      p.answer("FETCH", k.untagged, k.status);
      p.answer("NOOP");
    });
    auto c = Client::connect(plain(server.port()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->select("INBOX"));
    FetchItems items;
    items.flags = true;
    int delivered = 0;
    auto on_message = [&](Message&&) { ++delivered; };
    auto r = k.by_uid ? (*c)->uid_fetch(NumSet::all(), items, on_message)
                      : (*c)->fetch(NumSet::all(), items, on_message);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(k.status), std::string::npos) << r.error().message();
    EXPECT_EQ(delivered, k.delivered);
    EXPECT_TRUE((*c)->noop());
  }
}

TEST(Misbehaviour, LiteralSyntaxInStatusTextIsJustText) {
  // Servers echo names in their free text; "{n}" there announces nothing.
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.answer("SELECT", "", "NO Mailbox doesn't exist: {99999999999}");
    p.answer("NOOP", "* OK [ALERT] see {5}\r\n");
    p.answer("NOOP");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->select("{99999999999}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "select {99999999999}: NO Mailbox doesn't exist: {99999999999}");
  EXPECT_TRUE((*c)->noop());
  EXPECT_TRUE((*c)->noop());
}

TEST(Misbehaviour, UnselectWithoutTheExtensionClosesAReadOnlySelection) {
  // Without UNSELECT the mailbox is left by EXAMINE and CLOSE: a CLOSE of a
  // read-write selection would remove its \Deleted messages.
  ScriptServer server([](Peer& p) {
    p.preauth("IMAP4rev1 UIDPLUS");
    p.answer("SELECT Work", "* 2 EXISTS\r\n");
    p.answer("EXAMINE Work", "* 2 EXISTS\r\n", "OK [READ-ONLY] done");
    p.answer("CLOSE");
    p.answer("NOOP");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("Work"));
  ASSERT_TRUE((*c)->unselect());
  EXPECT_TRUE((*c)->unselect());  // nothing selected any more: nothing sent
  EXPECT_TRUE((*c)->noop());
}

TEST(Misbehaviour, UidExpungeNeedsUidplus) {
  ScriptServer server([](Peer& p) {
    p.preauth("IMAP4rev1");
    p.answer("NOOP");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->uid_expunge(*NumSet::of({3}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  EXPECT_TRUE((*c)->noop());  // nothing else was sent
}

TEST(Misbehaviour, SilentServerTimesOut) {
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.expect("NOOP");  // and never answer
  });
  Options o = plain(server.port());
  o.read_timeout = 200ms;
  auto c = Client::connect(o);
  ASSERT_TRUE(c) << c.error().message();
  auto started = std::chrono::steady_clock::now();
  auto r = (*c)->noop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Misbehaviour, BytesInjectedAfterStarttlsAreRefused) {
  ScriptServer server([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string tag = p.expect("STARTTLS");
    // A man in the middle appends a response that would be read as if it
    // came through the TLS session.
    p.send(tag + " OK Begin TLS negotiation now\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
  });
  Options o = plain(server.port());
  o.security = Security::StartTLS;
  auto c = Client::connect(o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("starttls: server sent data before the TLS handshake"), std::string::npos)
      << c.error().message();
}

TEST(Misbehaviour, StarttlsRefusedByTheServerIsAnError) {
  ScriptServer server([](Peer& p) {
    p.send("* OK ready\r\n");
    p.answer("STARTTLS", "", "BAD not supported");
  });
  Options o = plain(server.port());
  o.security = Security::StartTLS;
  auto c = Client::connect(o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("starttls: BAD not supported"), std::string::npos) << c.error().message();
}

TEST(Misbehaviour, CapabilityAnsweredWithoutAListLeavesNone) {
  // A bare tagged OK to CAPABILITY, before any capability list was sent:
  // libetpan used to read a null pointer here and bring the process down.
  ScriptServer server([](Peer& p) {
    p.send("* OK ready\r\n");
    p.answer("CAPABILITY");
    p.answer("NOOP");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->has_capability("IMAP4rev1"));
  EXPECT_TRUE((*c)->noop());
}

TEST(Misbehaviour, AnEmptyOrMalformedCapabilityListIsRefused) {
  // libetpan keeps an empty list as a missing one and read through it, and
  // one it fails to read part-way left its session broken.
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
  } cases[] = {
      {"greeting code", [](Peer& p) { p.send("* OK [CAPABILITY ] ready\r\n"); }},
      {"untagged data", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY\r\n");
       }},
      {"tagged code", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "", "OK [CAPABILITY] done");
       }},
      {"eight-bit atom", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1 ID\xda\xdaLE\r\n");
       }},
      {"unclosed code", [](Peer& p) { p.send("* OK [CAPABILITY IMAP4rev1 ready\r\n"); }},
      // libetpan skips blanks and tabs before every word: a greeting that
      // ends in a stray blank line start hid the empty list that follows.
      {"untagged data after a stray blank", [](Peer& p) {
         p.send("* OK \n ");
         p.answer("CAPABILITY", "* CAPABILITY \n");
       }},
      {"untagged data led by a tab", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "\t* CAPABILITY\r\n");
       }},
      {"words apart by runs of blanks", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "*  \t CAPABILITY  \r\n");
       }},
      {"tagged code with a blank inside the bracket", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "", " OK [ CAPABILITY] done");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    auto r = Client::connect(plain(server.port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("unreadable capability list"), std::string::npos) << r.error().message();
  }
}

TEST(Misbehaviour, ListCodesLibetpanCannotReadAreRefused) {
  // A PERMANENTFLAGS or BADCHARSET list in the greeting, or one left open
  // at the end of its line, brought the process down inside libetpan.
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
  } cases[] = {
      {"flags in the greeting", [](Peer& p) { p.send("* OK [PERMANENTFLAGS (\\Seen \\*)] ready\r\n"); }},
      {"charsets in a preauth greeting", [](Peer& p) { p.send("* PREAUTH [BADCHARSET (UTF-8)] ready\r\n"); }},
      {"unclosed flags in a tagged answer", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n", "OK [PERMANENTFLAGS (");
       }},
      {"unclosed flags in untagged data", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK [permanentflags (\r\n");
       }},
      {"code ended inside the list", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* NO [BADCHARSET (UTF-8] x\r\n");
       }},
      // A list whose first item is no flag freed a list never made; one
      // that breaks off later lost the one it made.
      {"flag name with a wildcard", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK [PERMANENTFLAGS (\\%een \\*)] x\r\n");
       }},
      {"quoted string for a flag", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n",
                  "OK [PERMANENTFLAGS (\\\"01-Jan-2024\" \\Seen)] x");
       }},
      {"backslash alone", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK [PERMANENTFLAGS (\\ \"/\")] x\r\n");
       }},
      {"wildcard without its backslash", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK [PERMANENTFLAGS (*)] x\r\n");
       }},
      {"eight-bit flag run into a wildcard", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK [PERMANENTFLAGS ( \xff\xff%)] x\r\n");
       }},
      {"blanks and tabs around every word", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n \t*\tOK  [ permanentflags\t( %)] x\r\n");
       }},
      {"padding past the first kilobyte", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* OK" + std::string(3000, ' ') +
                                    "[PERMANENTFLAGS (%)] x\r\n");
       }},
      {"charset names that break off", [](Peer& p) {
         p.send("* OK ready\r\n");
         p.answer("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n* NO [BADCHARSET (UTF-8 %)] x\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    auto r = Client::connect(plain(server.port()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("unreadable response code"), std::string::npos) << r.error().message();
  }
  // The forms servers send stay readable.
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.answer("SELECT INBOX",
             "* FLAGS (\\Seen)\r\n* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n"
             "* OK [PERMANENTFLAGS ()] none\r\n"
             "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded Junk "
             "$MailFlagBit0 \\*)] Flags permitted.\r\n"
             "*  OK\t[permanentflags ( \\Seen  \\* )] padded\r\n"
             "* OK [BADCHARSET] no list\r\n* OK [BADCHARSET (\"UTF-8\" US-ASCII)] quoted\r\n");
    p.answer("SEARCH", "", "NO [BADCHARSET (UTF-8 US-ASCII)] unknown charset");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  auto found = (*c)->uid_search(Search::all());
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("unknown charset"), std::string::npos) << found.error().message();
}

TEST(Misbehaviour, FetchSectionsLibetpanCannotReadAreRefused) {
  // libetpan lost a body section it had read part of when the section did
  // not close as the protocol defines (a leak on every such response).
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"section run into other text", "* 1 FETCH (UID 7 FLAGS () BODY[HEADER.F* 3 E?PUNGE\r\n"},
      {"unknown word after HEADER", "* 1 FETCH (UID 7 BODY[HEADER.X] {3}\r\nabc)\r\n"},
      {"part with an unknown text", "* 1 FETCH (UID 7 BODY[1.BOGUS] {3}\r\nabc)\r\n"},
      {"part ending in a dot", "* 1 FETCH (UID 7 BODY[1.] {3}\r\nabc)\r\n"},
      {"MIME without a part", "* 1 FETCH (UID 7 BODY[MIME] {3}\r\nabc)\r\n"},
      {"empty header list", "* 1 FETCH (UID 7 BODY[HEADER.FIELDS ()] {3}\r\nabc)\r\n"},
      {"section left open at the line's end", "* 1 FETCH (UID 7 BODY[TEXT\r\n"},
      {"lower case, blanks and tabs", "* 1 fetch (UID 7 body \t[ header.f] {3}\r\nabc)\r\n"},
      {"after a literal", "* 1 FETCH (UID 7 BODY[] {3}\r\nabc BODY[HEADER.F] {3}\r\nabc)\r\n"},
      {"past the first kilobyte", "* 1 FETCH (UID 7" + std::string(3000, ' ') + "BODY[HEADER.F] {3}\r\nabc)\r\n"},
      {"section glued to the item before", "* 1 FETCH (UID 7BODY[HEADER.X] {3}\r\nabc)\r\n"},
      {"header list open at the line's end", "* 1 FETCH (UID 7 BODY[HEADER.FIELDS ({7}\r\nSubject)] {3}\r\nabc)\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](Peer& p) { fetch_answered_by(p, k.reply); });
    auto c = Client::connect(plain(server.port()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->select("INBOX"));
    FetchItems items;
    items.body = true;
    int delivered = 0;
    auto r = (*c)->uid_fetch(NumSet::all(), items, [&](Message&&) { ++delivered; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << r.error().message();
    EXPECT_NE(r.error().message().find("unreadable fetch section"), std::string::npos) << r.error().message();
    EXPECT_EQ(delivered, 0);
  }
  // The sections servers send stay readable, and the words of a quoted
  // string are no section.
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.answer("SELECT INBOX", "* 2 EXISTS\r\n");
    p.answer("UID FETCH",
             "* 1 FETCH (UID 1 BODY[HEADER] {14}\r\nSubject: x\r\n\r\n BODY[] {3}\r\nabc)\r\n"
             "* 2 FETCH (UID 2 ENVELOPE (NIL \"BODY[HEADER.F\" NIL NIL NIL NIL NIL NIL NIL NIL) "
             "BODY[HEADER.FIELDS (SUBJECT FROM)] {0}\r\n BODY[1.2.MIME] {0}\r\n BODY[TEXT]<0> {1}\r\nc"
             " BODY[] {3}\r\nxyz)\r\n");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  FetchItems items;
  items.body = true;
  std::vector<Message> got;
  auto r = (*c)->uid_fetch(NumSet::all(), items, [&](Message&& m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_EQ(got[1].body, "xyz");
}

TEST(Misbehaviour, QuotedOrLiteralFlagsAreRefused) {
  // libetpan reads a flag given as a quoted string or a literal into its
  // table of shared strings and frees it with plain free(): the table keeps
  // an entry for freed memory, and a later string given the same address
  // leaks the entry's (seen by fuzzing as 40 bytes lost now and then).
  struct Case {
    const char* name;
    std::string select;  // the answer to SELECT ahead of its tagged OK
    std::string fetch;   // the answer to UID FETCH (when select passes)
  } cases[] = {
      {"quoted flag in FLAGS", "* FLAGS (\\Seen \"Junk\")\r\n", ""},
      {"quote glued to a flag", "* FLAGS (\\Seen\"INBOX\"ed $Junk)\r\n", ""},
      {"literal flag in FLAGS", "* FLAGS (\\Seen {4}\r\nJunk)\r\n", ""},
      {"lower case and blanks", "*  flags \t ( \"x\" )\r\n", ""},
      {"quoted flag in a FETCH", "* 1 EXISTS\r\n", "* 1 FETCH (UID 7 FLAGS (\\Seen \"x\"))\r\n"},
      {"FETCH flags after a literal", "* 1 EXISTS\r\n",
       "* 1 FETCH (UID 7 BODY[] {3}\r\nabc FLAGS ({1}\r\nx))\r\n"},
      {"untagged FLAGS in a FETCH answer", "* 1 EXISTS\r\n",
       "* FLAGS (\\Seen \"x\")\r\n* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n"},
      {"FETCH flags glued to the item before", "* 1 EXISTS\r\n", "* 1 FETCH (UID 7FLAGS (\"x\"))\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](Peer& p) {
      p.preauth();
      p.answer("SELECT INBOX", k.select);
      if (k.fetch.empty()) return;
      p.expect("UID FETCH");
      p.send(k.fetch);
    });
    auto c = Client::connect(plain(server.port()));
    ASSERT_TRUE(c) << c.error().message();
    auto selected = (*c)->select("INBOX");
    std::optional<Error> failed;
    if (!selected) failed = selected.error();
    if (!k.fetch.empty()) {
      ASSERT_TRUE(selected) << selected.error().message();
      FetchItems items = FetchItems::headers();
      items.body = true;
      int delivered = 0;
      auto r = (*c)->uid_fetch(NumSet::all(), items, [&](Message&&) { ++delivered; });
      EXPECT_EQ(delivered, 0);
      if (!r) failed = r.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is(ErrorKind::Invalid)) << failed->message();
    EXPECT_NE(failed->message().find("unreadable flag list"), std::string::npos) << failed->message();
  }
  // Flags as servers send them stay readable; the words of a quoted string
  // and the free text of a status response are no flag list.
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.answer("SELECT INBOX",
             "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded Junk $MailFlagBit0)\r\n"
             "* FLAGS ()\r\n* OK FLAGS (\"x\") are not parsed here\r\n* 1 EXISTS\r\n");
    p.answer("UID FETCH",
             "* 1 FETCH (UID 7 FLAGS (\\Seen \\Recent $Junk) ENVELOPE (NIL \"FLAGS (\\\"x\\\")\" NIL NIL NIL "
             "NIL NIL NIL NIL NIL) BODY[] {3}\r\nabc)\r\n");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  FetchItems items = FetchItems::headers();
  items.body = true;
  std::vector<Message> got;
  auto r = (*c)->uid_fetch(NumSet::all(), items, [&](Message&& m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "abc");
  ASSERT_TRUE(got[0].envelope);
  EXPECT_EQ(got[0].envelope->subject, "FLAGS (\"x\")");
}

TEST(Misbehaviour, EnvelopesNotOfTheProtocolsFormAreRefused) {
  // libetpan loses memory on every envelope it cannot read: its error path
  // keeps the subject, and its fallback reader (for servers that leave out
  // address lists) frees the strings it read with plain free(), which
  // leaves entries for freed memory in its table of shared strings; a later
  // string at the same address leaks the entry's (seen by fuzzing).
  const std::string date = "\"Mon, 7 Feb 1994 21:52:25 -0800\"";
  const std::string addr = "((\"Ann\" NIL \"ann\" \"example.com\"))";
  struct Case {
    const char* name;
    std::string reply;
    const char* message;
  } cases[] = {
      {"fallback form failing at its end",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" NIL \"x\" \"y\" \"z\"))\r\n", "unreadable envelope"},
      {"fallback form the fallback reads",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" " + addr + " \"<a@b>\"))\r\n", "unreadable envelope"},
      {"one item short",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" NIL NIL NIL NIL NIL NIL \"<a@b>\"))\r\n",
       "unreadable envelope"},
      {"one item too many",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"string for an address list",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" \"ann\" NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"address of three strings",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" ((\"Ann\" \"ann\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"empty address list",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" () NIL NIL NIL NIL NIL NIL NIL))\r\n", "unreadable envelope"},
      {"items without blanks",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + "\"s\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n", "unreadable envelope"},
      {"NIL run into a word",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " NILS NIL NIL NIL NIL NIL NIL NIL NIL))\r\n", "unreadable envelope"},
      {"atom for a string",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " subject NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"line ends inside", "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" NIL\r\n", "unreadable envelope"},
      {"quoted string over a line's end", "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\r\n", "unreadable envelope"},
      {"text after a literal's length",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " {1} x\r\ns NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"bad item after a literal",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " {1}\r\ns NIL NIL \"x\" NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"lower case, blanks and tabs",
       "* 1 fetch (UID 7 envelope \t (" + date + " \"s\" NIL NIL NIL NIL NIL NIL NIL))\r\n", "unreadable envelope"},
      {"a readable envelope after a bad one",
       "* 1 FETCH (UID 7 ENVELOPE (" + date + " \"s\" ((NIL ANIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL NIL) "
       "ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "unreadable envelope"},
      {"glued to the item before",
       "* 1 FETCH (UID 7 RFC822.SIZE 44ENVELOPE (" + date + " \"s\" NIL \"x\" \"y\" \"z\"))\r\n",
       "unreadable envelope"},
      {"glued to a quoted string",
       "* 1 FETCH (UID 7 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\"ENVELOPE (" + date + " NIL NIL))\r\n",
       "unreadable envelope"},
      {"glued body structure", "* 1 FETCH (UID 7BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1))\r\n",
       "unrequested body structure"},
      {"body structure", "* 1 FETCH (UID 7 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1))\r\n",
       "unrequested body structure"},
      {"body without a section", "* 1 FETCH (UID 7 body (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1))\r\n",
       "unrequested body structure"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptServer server([&](Peer& p) { fetch_answered_by(p, k.reply); });
    auto c = Client::connect(plain(server.port()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->select("INBOX"));
    int delivered = 0;
    auto r = (*c)->uid_fetch(NumSet::all(), FetchItems::headers(), [&](Message&&) { ++delivered; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << r.error().message();
    EXPECT_NE(r.error().message().find(k.message), std::string::npos) << r.error().message();
    EXPECT_EQ(delivered, 0);
  }
  // Envelopes as servers send them stay readable: literals for any string,
  // group syntax, NIL in any case, blanks where libetpan skips them, and
  // the word ENVELOPE inside a string or a header list.
  ScriptServer server([&](Peer& p) {
    p.preauth();
    p.answer("SELECT INBOX", "* 3 EXISTS\r\n");
    p.answer("UID FETCH",
             "* 1 FETCH (UID 1 ENVELOPE (" + date + " \"ENVELOPE (\\\"x\\\" \\\\ y\" " + addr +
                 " " + addr + " " + addr +
                 " ((NIL NIL \"team\" NIL)(\"Bob\" NIL \"bob\" \"example.com\")(NIL NIL NIL NIL)) NIL nil "
                 "\"<p@x>\" \"<m1@x>\") FLAGS (\\Seen))\r\n"
                 "* 2 FETCH (UID 2 ENVELOPE ({30}\r\nMon, 7 Feb 1994 21:52:25 -0800 {7}\r\nSubject "
                 "((\"Ann\" NIL {3}\r\nann \"example.com\"))  NIL\t NIL  ( (NIL NIL \"c\" \"d\") ) NIL NIL NIL "
                 "{6}\r\n<m2@x> ) BODY[HEADER.FIELDS (ENVELOPE)] {0}\r\n)\r\n"
                 "* 3 FETCH (UID 3 ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  std::vector<Message> got;
  auto r = (*c)->uid_fetch(NumSet::all(), FetchItems::headers(), [&](Message&& m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].envelope && got[1].envelope && got[2].envelope);
  EXPECT_EQ(got[0].envelope->subject, "ENVELOPE (\"x\" \\ y");
  EXPECT_EQ(got[0].envelope->message_id, "<m1@x>");
  EXPECT_EQ(got[1].envelope->subject, "Subject");
  EXPECT_EQ(got[1].envelope->message_id, "<m2@x>");
  ASSERT_EQ(got[1].envelope->from.size(), 1u);
  EXPECT_EQ(got[1].envelope->from[0].mailbox, "ann");
  EXPECT_EQ(got[2].envelope->subject, "");
}

TEST(Misbehaviour, ByeGreetingIsAConnectError) {
  // Every form libetpan reads as a BYE (whose parsed greeting it would lose).
  const std::pair<std::string, std::string> cases[] = {
      {"* BYE too many connections\r\n", "server refused the connection: BYE too many connections"},
      {"*  bye later\r\n", "server refused the connection: bye later"},
      {"*\t\tBYE\tbusy\n", "server refused the connection: BYE\tbusy"},
      {"*\tBYE\r\n", "server refused the connection: BYE"},
      {" \t* BYE busy\r\n", "server refused the connection: BYE busy"},
  };
  for (const auto& [greeting, message] : cases) {
    SCOPED_TRACE(greeting);
    ScriptServer server([greeting](Peer& p) { p.send(greeting); });
    auto c = Client::connect(plain(server.port()));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(ErrorKind::Unavailable));
    EXPECT_EQ(c.error().message(), message);
  }
}

// A greeting libetpan cannot read, followed by a response it would crash
// on: the failed connection is closed without reading any further.
TEST(Misbehaviour, AnUnreadableGreetingClosesWithoutReadingOn) {
  ScriptServer server([](Peer& p) { p.send("* c{214}\r\n* OK [PERMANENTFLAGS (\n (\n"); });
  auto c = Client::connect(plain(server.port()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::Unavailable)) << c.error().message();
}

TEST(Misbehaviour, KeepAliveDuringIdleIsNotNews) {
  ScriptServer server([](Peer& p) {
    p.preauth();
    p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
    std::string tag = p.expect("IDLE");
    p.send("+ idling\r\n* OK Still here\r\n");
    p.expect("DONE");
    p.send(tag + " OK Idle completed\r\n");
    tag = p.expect("IDLE");
    p.send("+ idling\r\n* 2 EXISTS\r\n");
    p.expect("DONE");
    p.send(tag + " OK Idle completed\r\n");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  auto r = (*c)->idle(std::stop_token{}, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, IdleEnd::Update);
  EXPECT_EQ((*c)->exists(), 2u);
}

TEST(Misbehaviour, ServerWithoutIdleIsPolledWithNoop) {
  ScriptServer server([](Peer& p) {
    p.preauth("IMAP4rev1");
    p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
    p.answer("NOOP");
    p.answer("NOOP", "* 3 EXISTS\r\n");
  });
  auto c = Client::connect(plain(server.port()));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->select("INBOX"));
  auto r = (*c)->idle(std::stop_token{}, 5s, 20ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, IdleEnd::Update);
  EXPECT_EQ((*c)->exists(), 3u);
}

// The NOOP waits go through the given sleeper: no real time passes, each
// wait is the poll interval, and max_wait is the sum of the waits.
TEST(Misbehaviour, NoopWaitsGoThroughTheSleeper) {
  using Ms = std::vector<std::chrono::milliseconds>;
  struct Case {
    const char* name;
    std::chrono::milliseconds max_wait;
    const char* second_noop;  // untagged lines of the second NOOP's answer
    IdleEnd end;
    Ms waits;
    uint32_t exists;
  } cases[] = {
      {"news at the second NOOP", 29min, "* 3 EXISTS\r\n", IdleEnd::Update, {60s, 60s}, 3},
      {"quiet until max_wait", 90s, "", IdleEnd::Timeout, {60s, 30s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](Peer& p) {
      p.preauth("IMAP4rev1");
      p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
      p.answer("NOOP");
      p.answer("NOOP", c.second_noop);
    });
    auto client = Client::connect(plain(server.port()));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->select("INBOX"));
    FakeSleeper sleeper;
    auto started = std::chrono::steady_clock::now();
    auto r = (*client)->idle(std::stop_token{}, c.max_wait, 60s, &sleeper);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.end);
    EXPECT_EQ(sleeper.calls(), c.waits);
    EXPECT_EQ((*client)->exists(), c.exists);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  // A stop during a wait ends it without a NOOP.
  ScriptServer server([](Peer& p) {
    p.preauth("IMAP4rev1");
    p.answer("SELECT INBOX", "* 1 EXISTS\r\n");
  });
  auto client = Client::connect(plain(server.port()));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->select("INBOX"));
  std::stop_source stop;
  struct StopInWait : Sleeper {
    std::stop_source* src;
    bool sleep_for(std::chrono::milliseconds, std::stop_token token) override {
      src->request_stop();
      return !token.stop_requested();
    }
  } stopper;
  stopper.src = &stop;
  auto r = (*client)->idle(stop.get_token(), 29min, 60s, &stopper);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, IdleEnd::Stopped);
}

TEST(Misbehaviour, AServerThatHangsUpOrSaysByeAtTheGreetingClosedTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
  } cases[] = {
      {"hang-up", [](Peer& p) { p.hang_up(); }},
      {"BYE", [](Peer& p) { p.send("* BYE too many connections\r\n"); }},
      {"bye with two blanks", [](Peer& p) { p.send("*  bye go away\r\n"); }},
      // The start of a greeting line, then nothing more: the connect used
      // to spin on the kept start for ever.
      {"half a greeting, then hang-up", [](Peer& p) {
         p.send("* BY");
         p.hang_up();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    FailureDetail detail;
    auto r = Client::connect(plain(server.port()), &detail);
    ASSERT_FALSE(r);
    EXPECT_EQ(detail.failure, Failure::Closed) << describe(detail.failure) << ": " << r.error().message();
    EXPECT_EQ(detail.stage, "greeting");
  }
}

}  // namespace

}  // namespace mq::imap
