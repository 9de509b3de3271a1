// Sent messages read back: through the recorder and LMTP into the real
// Dovecot mailboxes of the To and Bcc recipients, then parsed by our
// ingestion parser and by GMime directly.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "imap/client.h"
#include "mime/gmime.h"
#include "smtp/recorder.h"
#include "smtp/sender.h"
#include "support/services.h"
#include "sync/mime.h"

namespace mq::smtp {
namespace {

// The defaulted equality compares name, type, content id and bytes together, so comparing two
// vectors of parts also checks their order.
struct Part {
  std::string name, type, cid, bytes;
  bool operator==(const Part&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Part& p) {
  // Googletest prints parts through this when a comparison fails. Just the size of the bytes is
  // shown, since one attachment below is 5,000,000 bytes long.
  return os << "{" << p.name << ", " << p.type << ", " << p.cid << ", " << p.bytes.size() << " bytes}";
}

// CR LF and lone CR as LF, trailing line breaks dropped: the body as a
// reader shows it, whatever line ends the encoding produced.
std::string lines_of(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // The LF of a CR LF pair is skipped so that the pair gives one break, not two: "cr\rx\r\n"
      // becomes "cr\nx\n", and the trim below then leaves "cr\nx".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct ReadBack {
  std::string subject, from;
  std::vector<std::string> to, cc;
  bool bcc_header = false;
  std::string text, html;
  std::vector<Part> parts;
};

std::vector<std::string> addresses(InternetAddressList* list) {
  std::vector<std::string> out;
  // A null list is caught before its length is asked for and gives an empty result. Groups are
  // passed over, since only mailbox entries carry an address.
  for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) out.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  return out;
}

// Reads a message with GMime alone, as a second opinion beside the ingestion parser. A message
// that cannot be constructed gives a default ReadBack, whose empty subject matches none of the
// specs.
ReadBack gmime_read(const std::string& raw) {
  mime::ensure_gmime();
  ReadBack rb;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  // Both references are given up before the null check, so the early return leaks neither the
  // parser nor the stream.
  g_object_unref(parser);
  g_object_unref(stream);
  if (m == nullptr) return rb;
  if (const char* s = g_mime_message_get_subject(m)) rb.subject = s;
  auto from = addresses(g_mime_message_get_from(m));
  if (!from.empty()) rb.from = from[0];
  rb.to = addresses(g_mime_message_get_to(m));
  rb.cc = addresses(g_mime_message_get_cc(m));
  rb.bcc_header = g_mime_object_get_header(GMIME_OBJECT(m), "Bcc") != nullptr;
  // A C callback cannot carry captures, so the result travels through the user pointer. The walk
  // follows the order of the message, and that becomes the order of rb.parts.
  g_mime_message_foreach(
      m,
      [](GMimeObject*, GMimeObject* part, gpointer user) {
        // The walk also visits multipart containers, which have no content of their own to
        // collect.
        if (!GMIME_IS_PART(part)) return;
        auto* rb = static_cast<ReadBack*>(user);
        GMimeContentType* ct = g_mime_object_get_content_type(part);
        gchar* mt = g_mime_content_type_get_mime_type(ct);
        std::string type = mt;
        g_free(mt);
        // Media types ignore case, so the type is lowered before it is compared. The cast to
        // unsigned char keeps tolower defined for bytes above 127.
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        GMimeStream* out = g_mime_stream_mem_new();
        // Writing the wrapper out undoes the transfer encoding, so data holds the decoded bytes. A
        // part without content leaves the stream empty.
        if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part))) g_mime_data_wrapper_write_to_stream(w, out);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        // The byte array belongs to the memory stream, so it is copied before the stream is
        // released.
        std::string data(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
        const char* name = g_mime_part_get_filename(GMIME_PART(part));
        const char* cid = g_mime_object_get_content_id(part);
        // The first unnamed, non-empty text/plain and text/html parts are the bodies. A named text
        // file, or a second unnamed one, goes to parts instead and so shows up as a difference.
        if (name == nullptr && type == "text/plain" && rb->text.empty()) {
          rb->text = data;
        } else if (name == nullptr && type == "text/html" && rb->html.empty()) {
          rb->html = data;
        } else {
          rb->parts.push_back({name ? name : "", type, cid ? cid : "", data});
        }
      },
      &rb);
  g_object_unref(m);
  return rb;
}

// One message to send. The subject is also the key under which the message is found again, so it
// must be unique among the specs.
struct Spec {
  std::string subject;
  std::function<void(OutgoingMessage&)> fill;
};

std::string random_bytes(size_t n) {
  // The fixed seed gives the same bytes in each run. The sequence restarts with each call, so the
  // 57-byte file is a prefix of the 58-byte one.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

Sources fixed_ids() {
  // Only the clock is replaced. The sender and the test's own call of extractDataURIs both use
  // these sources, which lets the expected content ids be worked out beforehand.
  Sources s = system_sources();
  s.unix_nanos = [] { return int64_t{1700000000123456015}; };
  return s;
}

TEST(SmtpParseBack, SentMessagesReachTheMailboxesByteForByteAndReadBackTheSame) {
  auto smtp = mq::test::smtp();
  auto imap = mq::test::imap();
  auto to = mq::test::fresh_mail_account("MQ_TEST_IMAP_SMTPTO_USER", "MQ_TEST_IMAP_SMTPTO_PASS");
  auto bcc = mq::test::fresh_mail_account("MQ_TEST_IMAP_SMTPBCC_USER", "MQ_TEST_IMAP_SMTPBCC_PASS");
  ASSERT_TRUE(smtp && imap && to && bcc);
  // The sender connects with TLS, so OpenSSL has to find the authority behind the recorder's
  // certificate.
  setenv("SSL_CERT_FILE", smtp->ca_file.c_str(), 1);

  const std::string png = "data:image/png;base64,iVBORw0K";
  // A line with a lone dot ends the data in SMTP, so leading dots must be doubled on the way out
  // and restored on arrival. These lines cover one dot, two dots, a dot alone and a dot at the
  // end.
  const std::string dots = ".first\n..second\n.\nlast .\n";
  std::vector<Spec> specs = {
      {"pb text only", [](auto& m) { m.BodyText = "Hello\nworld"; }},
      {"pb html only", [](auto& m) { m.BodyHTML = "<p>Caf\xc3\xa9</p>"; }},
      {"pb both", [](auto& m) {
         m.BodyText = "Hello";
         m.BodyHTML = "<b>Hello</b>";
       }},
      {"pb neither", [](auto&) {}},
      {"pb one image", [&](auto& m) { m.BodyHTML = "<img src=\"" + png + "\">"; }},
      {"pb image after an undecodable one", [](auto& m) {
         // The first URI has a tab inside its base64 text, the second a filename parameter. The
         // expected parts come from extractDataURIs itself, so this case checks that the sent
         // message agrees with it.
         m.BodyHTML = "<img src=\"data:image/gif;base64,R0lG\tODlh\">\n"
                      "<img src=\"data:image/png;filename=a.png;base64,iVBORw0K\">";
       }},
      {"pb one image twice", [&](auto& m) { m.BodyHTML = "<img src=\"" + png + "\"><img src=\"" + png + "\">"; }},
      {"pb attachments", [](auto& m) {
         m.BodyText = "see files";
         // No bytes and no type: GMime must still report the part, as application/octet-stream,
         // while the ingestion parser is expected to leave it out.
         m.Attachments.push_back({"empty.bin", "", ContentOf(""), ""});
         // 57 bytes make exactly one full base64 line of 76 characters (57 / 3 * 4); the 58 bytes
         // of the next file spill into a second line. The CR LF in the name must not reach the
         // header.
         m.Attachments.push_back({"fifty\r\nseven.bin", "application/x-test", ContentOf(random_bytes(57)), ""});
         m.Attachments.push_back({"58.bin", "application/x-test", ContentOf(random_bytes(58)), ""});
       }},
      {"pb quoted-printable", [](auto& m) {
         // Cases that quoted-printable has to escape or fold: a line over 76 characters, an equals
         // sign, blanks before a line break, a lone CR, non-ASCII and control bytes, and blanks at
         // the very end.
         m.BodyText = std::string(80, 'a') + "\n1=2\nsp \ntb\t\ncr\rx\r\n\xc3\xa9\x7f\nlast\t ";
       }},
      {"pb empty To with Cc", [&](auto& m) {
         // To is copied before it is cleared. The first account still gets the message, now
         // through Cc, so both mailboxes end up with the same number of messages.
         m.Cc = m.To;
         m.To.clear();
       }},
      {"pb Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac: 5 MB, dots, a long line", [&](auto& m) {
         // The 10,000-character lines are far over the 998 characters that mail allows per line,
         // so the body has to be encoded to arrive unchanged.
         m.BodyText = dots + std::string(10000, 'x') + "\nend";
         m.BodyHTML = "<p>" + dots + std::string(10000, 'y') + "</p>";
         m.Attachments.push_back({"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5.bin", "application/octet-stream",
                                  ContentOf(random_bytes(5'000'000)), ""});
       }},
  };

  config::Config cfg;
  cfg.SetMailServers({"", 0, false, smtp->host, smtp->port, true});
  Sender sender{cfg, fixed_ids()};
  struct Sent {
    std::string raw;
    OutgoingMessage msg;  // as built: HTML rewritten
    std::vector<Part> parts;
  };
  std::map<std::string, Sent> sent;
  for (const Spec& spec : specs) {
    SCOPED_TRACE(spec.subject);
    OutgoingMessage m;
    m.From = to->user;
    m.To = {to->user};
    m.Bcc = {bcc->user};
    m.Subject = spec.subject;
    m.Username = to->user;
    m.Password = to->password;
    // Runs after the defaults are set, so a spec can replace any of them, as the Cc case does with
    // To.
    spec.fill(m);
    // What the parts will hold: the images the writer takes out of the
    // HTML (same clock, same ids), then the attachments.
    std::vector<Part> parts;
    std::vector<Attachment> expected;
    // Must come before the send, because the message kept afterwards has its HTML rewritten.
    if (!m.BodyHTML.empty()) extractDataURIs(m.BodyHTML, expected, fixed_ids());
    for (auto& a : m.Attachments) {
      // A missing Content counts as no bytes. The message and the expected list then each get a
      // content built from the same bytes.
      std::string bytes = a.Content ? *a.Content() : "";
      a.Content = ContentOf(bytes);
      expected.push_back({a.Filename, a.ContentType, ContentOf(bytes), a.ContentID});
    }
    for (auto& a : expected) {
      parts.push_back({StripHeaderUnsafe(a.Filename), a.ContentType.empty() ? "application/octet-stream" : a.ContentType,
                       a.ContentID, *a.Content()});
    }
    auto raw = sender.SendGetRaw(m);
    ASSERT_TRUE(raw) << raw.error().message();
    // The message is stored after the send, so BodyHTML is the rewritten form that the readers
    // should find.
    sent[spec.subject] = {*raw, m, parts};
  }

  for (const auto* account : {&*to, &*bcc}) {
    SCOPED_TRACE(account->user);
    imap::Options o;
    o.host = imap->host;
    o.port = imap->port;
    o.security = imap::Security::Plain;
    auto c = imap::connect_and_login(o, account->user, account->password);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->select("INBOX"));
    std::map<std::string, std::string> sources;
    imap::FetchItems items;
    items.body = true;
    ASSERT_TRUE((*c)->uid_fetch(imap::NumSet::all(), items, [&](imap::Message&& msg) {
      std::string body = *msg.body;
      // The key is the subject as GMime decodes it, so the encoded non-ASCII subject matches its
      // spec.
      sources[gmime_read(body).subject] = body;
    }));
    // Fewer entries mean a lost message or two under one subject; more mean that the mailbox was
    // not empty at the start.
    ASSERT_EQ(sources.size(), specs.size());
    for (auto& [subject, s] : sent) {
      SCOPED_TRACE(subject);
      ASSERT_TRUE(sources.contains(subject));
      const std::string& source = sources[subject];
      // Dovecot puts its trace headers in front; the rest is the message as
      // sent (plus the line break that ends the data when it had none).
      std::string tail = s.raw.ends_with("\r\n") ? s.raw : s.raw + "\r\n";
      ASSERT_TRUE(source.ends_with(tail)) << source.substr(0, 400);
      // What is left in front of the sent bytes must be trace header lines or their folded
      // continuations, which start with a space or tab.
      std::string trace = source.substr(0, source.size() - tail.size());
      for (size_t at = 0; at < trace.size();) {
        size_t nl = trace.find('\n', at);
        std::string_view line(trace.data() + at, (nl == std::string::npos ? trace.size() : nl) - at);
        EXPECT_TRUE(line.starts_with("Return-Path:") || line.starts_with("Delivered-To:") ||
                    line.starts_with("Received:") || line.starts_with(" ") || line.starts_with("\t"))
            << line;
        // Without a further LF this jumps to the end, which stops the loop.
        at = nl == std::string::npos ? trace.size() : nl + 1;
      }

      ReadBack g = gmime_read(s.raw);
      EXPECT_EQ(g.subject, subject);
      EXPECT_EQ(g.from, to->user);
      EXPECT_EQ(g.to, s.msg.To);
      EXPECT_EQ(g.cc, s.msg.Cc);
      // The message did have a Bcc recipient, whose mailbox is one of the two read here; the
      // header must not reveal it.
      EXPECT_FALSE(g.bcc_header);
      EXPECT_EQ(lines_of(g.text), lines_of(s.msg.BodyText));
      EXPECT_EQ(lines_of(g.html), lines_of(s.msg.BodyHTML));
      EXPECT_EQ(g.parts, s.parts);

      // The ingestion parser keeps inline images with an id, and files
      // that are not empty.
      sync::ParsedBody p = sync::parseEmailBody(s.raw);
      EXPECT_EQ(lines_of(p.Text), lines_of(s.msg.BodyText));
      EXPECT_EQ(lines_of(p.HTML), lines_of(s.msg.BodyHTML));
      // For "pb attachments" GMime lists three parts, but want_files gets two, as empty.bin has
      // neither an id nor bytes.
      std::vector<Part> want_images, want_files, got_images, got_files;
      for (const Part& part : s.parts) {
        if (!part.cid.empty()) {
          want_images.push_back(part);
        } else if (!part.bytes.empty()) {
          want_files.push_back(part);
        }
      }
      for (const auto& i : p.InlineImages) got_images.push_back({i.Filename, i.ContentType, i.ContentID, i.Data});
      for (const auto& f : p.Files) got_files.push_back({f.Filename, f.ContentType, f.ContentID, f.Data});
      EXPECT_EQ(got_images, want_images);
      EXPECT_EQ(got_files, want_files);
    }
  }
  // The recorder's copy is the same message.
  std::set<std::string> recorded;
  // The spool can hold messages from other tests, so the check below asks for presence and not for
  // an equal count.
  for (const auto& name : testing::names_in(smtp->spool)) {
    if (name.ends_with(".eml")) recorded.insert(mq::test::read_file(smtp->spool / name));
  }
  for (auto& [subject, s] : sent) {
    EXPECT_TRUE(recorded.contains(s.raw.ends_with("\r\n") ? s.raw : s.raw + "\r\n")) << subject;
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace mq::smtp
