/*
 * Delivers one message over its own SMTP session and hands back the raw text. SendGetRaw runs the
 * steps in protocol order: open connects, handshake settles greeting, EHLO and STARTTLS,
 * authenticate logs in, then come the envelope commands and write_data. They share one Connection,
 * which owns the transport, the receive buffer and the extension set that hello fills, so
 * has_extension is meaningful only after the handshake. Protocol failures travel up as error
 * results, and SendGetRaw puts the name of the step in front.
 */
#include "smtp/sender.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"
#include "net/transport.h"

namespace mq::smtp {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout = 30s;
constexpr std::chrono::milliseconds kReplyTimeout = 5min;
constexpr std::chrono::milliseconds kDataReplyTimeout = 12min;
constexpr std::chrono::milliseconds kQuitTimeout = 10s;
constexpr size_t kMaxReplyLine = 8192;
constexpr size_t kMaxReplyLines = 1000;
constexpr size_t kDataChunk = 1u << 20;

bool unsafe_in_command(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end there. A CR or LF
  // inside an address would end the command line early and turn the rest into a command of its
  // own.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and separator
  // "<code> <text>", the lines of a multi-line reply joined by "\n".
  std::string text() const {
    // The code is an int, so padding restores the digits as received: "042" is held as 42 and
    // printed as 042.
    std::string out = fmt::format("{:03d}", code);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += i == 0 ? " " : "\n";
      out += lines[i];
    }
    return out;
  }
};

// One SMTP connection: line reads over the transport, and the extensions of
// the last EHLO.
class Connection {
 public:
  explicit Connection(std::unique_ptr<net::Transport> t) : t_(std::move(t)) {}

  net::Transport& transport() { return *t_; }

  // A '-' after the code announces another line; a blank, or nothing, ends the reply. "250-SIZE
  // 100" then "250 HELP" gives code 250 with lines "SIZE 100" and "HELP". The first line's code
  // stands for the whole reply; later codes are checked for form but not compared.
  Result<Reply> read_reply() {
    Reply reply;
    for (;;) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      const std::string& l = *line;
      if (l.size() < 3 || !std::all_of(l.begin(), l.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        t_->set_error("smtp: malformed reply from server", ErrorKind::Invalid);
        return std::unexpected(t_->error());
      }
      int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      if (reply.lines.empty()) reply.code = code;
      reply.lines.push_back(text::to_valid_utf8(l.size() > 4 ? l.substr(4) : std::string()));
      if (l.size() <= 3 || l[3] == ' ') return reply;
      if (reply.lines.size() >= kMaxReplyLines) {
        t_->set_error("smtp: reply from server too long", ErrorKind::Invalid);
        return std::unexpected(t_->error());
      }
    }
  }

  Status write(std::string_view bytes) {
    if (t_->write(bytes.data(), bytes.size()) < 0) return std::unexpected(t_->error());
    return ok();
  }

  // Sends one command line and reads its reply.
  Result<Reply> command(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    if (auto w = write(out); !w) return std::unexpected(w.error());
    return read_reply();
  }

  // Bytes received but not yet read as a reply, or waiting in the socket.
  bool has_unread() const { return pos_ < buf_.size() || t_->tls_pending() || t_->socket_readable(); }

  void set_extensions(const Reply& ehlo) {
    ext_.clear();
    for (size_t i = 1; i < ehlo.lines.size(); ++i) {
      std::string_view l = ehlo.lines[i];
      ext_.insert(text::to_upper(l.substr(0, l.find(' '))));
    }
  }
  void clear_extensions() { ext_.clear(); }
  bool has_extension(std::string_view name) const { return ext_.contains(std::string(name)); }

 private:
  // Returns one line without its LF or CRLF. pos_ marks the start of the unread part of buf_;
  // bytes beyond the line stay there for the next call, and has_unread counts on that.
  Result<std::string> read_line() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        size_t end = nl > pos_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = nl + 1;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        return line;
      }
      // Tested only while the pending part holds no line end. With exactly 8192 bytes pending, one
      // more read of up to 4096 is still made, so a somewhat longer line can pass.
      if (buf_.size() - pos_ > kMaxReplyLine) {
        t_->set_error("smtp: reply line from server too long", ErrorKind::Invalid);
        return std::unexpected(t_->error());
      }
      char chunk[4096];
      ssize_t n = t_->read(chunk, sizeof chunk);
      if (n < 0) return std::unexpected(t_->error());
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<net::Transport> t_;
  std::string buf_;
  size_t pos_ = 0;
  std::set<std::string> ext_;
};

Error refused(const Reply& r, ErrorKind kind = ErrorKind::Other) { return Error(r.text(), kind); }

// EHLO "localhost", or HELO when the server answers EHLO with 500 or 502.
Status hello(Connection& c) {
  auto r = c.command("EHLO localhost");
  if (!r) return std::unexpected(r.error());
  if (r->code == 250) {
    c.set_extensions(*r);
    return ok();
  }
  if (r->code != 500 && r->code != 502) return std::unexpected(refused(*r));
  // HELO lists no extensions, so those of an earlier EHLO must go or has_extension would still
  // report them.
  c.clear_extensions();
  auto h = c.command("HELO localhost");
  if (!h) return std::unexpected(h.error());
  if (h->code != 250) return std::unexpected(refused(*h));
  return ok();
}

// Connect, TLS, greeting, EHLO and STARTTLS: the connection ready for AUTH.
Result<std::unique_ptr<Connection>> open(const config::MailServers& servers, std::optional<net::SteadyTime> deadline) {
  const std::string& host = servers.SMTPHost;
  auto t = net::Transport::connect(host, servers.SMTPPort, kConnectTimeout, kReplyTimeout, nullptr, deadline);
  if (!t) return std::unexpected(t.error());
  // handshake tests the same two settings for STARTTLS. Change both conditions together, or TLS
  // could be started twice or not at all.
  const bool implicit = servers.SMTPTLS && servers.SMTPPort == 465;
  if (implicit) {
    if (auto s = (*t)->start_tls(host, "", kConnectTimeout); !s) return std::unexpected(s.error());
  }
  auto c = std::make_unique<Connection>(std::move(*t));
  return c;
}

Status handshake(Connection& c, const config::MailServers& servers) {
  auto greeting = c.read_reply();
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return std::unexpected(refused(*greeting));
  if (auto h = hello(c); !h) return h;
  if (servers.SMTPTLS && servers.SMTPPort != 465) {
    if (!c.has_extension("STARTTLS")) return fail("smtp: server doesn't support STARTTLS");
    auto r = c.command("STARTTLS");
    if (!r) return std::unexpected(r.error());
    if (r->code != 220) return std::unexpected(refused(*r));
    // Bytes after the STARTTLS answer came in the clear: never read them as
    // protected.
    if (c.has_unread()) return fail("smtp: server sent data before the TLS handshake", ErrorKind::Invalid);
    if (auto s = c.transport().start_tls(servers.SMTPHost, "", kConnectTimeout); !s) return s;
    // The second EHLO replaces the extension set received in the clear, so the later 8BITMIME test
    // rests on the protected answer.
    if (auto h = hello(c); !h) return h;
  }
  return ok();
}

// Sends base64 of NUL, user, NUL, password along with the command. It calls write itself because
// command() would make another copy of the line that is not wiped.
Status authenticate(Connection& c, std::string_view user, std::string_view password) {
  std::string plain;
  // Reserving the full size, both NULs included, keeps the appends from reallocating and leaving
  // parts of the password in freed memory.
  plain.reserve(user.size() + password.size() + 2);
  plain.push_back('\0');
  plain.append(user);
  plain.push_back('\0');
  plain.append(password);
  std::string line = "AUTH PLAIN " + crypto::base64_encode(plain) + "\r\n";
  OPENSSL_cleanse(plain.data(), plain.size());
  Status w = c.write(line);
  // Wiped before the write result is examined, so this buffer is cleared after a failed write too.
  OPENSSL_cleanse(line.data(), line.size());
  if (!w) return w;
  auto r = c.read_reply();
  if (!r) return std::unexpected(r.error());
  if (r->code != 235) return std::unexpected(refused(*r, ErrorKind::Auth));
  return ok();
}

// The message as DATA: dot-stuffed, ended with the end-of-data line.
Status write_data(Connection& c, std::string_view raw) {
  std::string chunk;
  chunk.reserve(kDataChunk + kDataChunk / 64 + 8);
  // Carried from one chunk to the next, so a dot is doubled at a real line start but not where a
  // long line was cut.
  bool line_start = true;
  size_t i = 0;
  while (i < raw.size()) {
    chunk.clear();
    while (i < raw.size() && chunk.size() < kDataChunk) {
      if (line_start && raw[i] == '.') chunk.push_back('.');
      size_t nl = raw.find('\n', i);
      size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
      // Cuts lines longer than 1 MiB into pieces, which keeps chunk within 2 MiB even when raw has
      // no line end.
      end = std::min(end, i + kDataChunk);
      chunk.append(raw.substr(i, end - i));
      line_start = chunk.back() == '\n';
      i = end;
    }
    if (auto w = c.write(chunk); !w) return w;
  }
  // The end mark needs a line of its own. "Hi" is followed by CRLF, "." and CRLF; an empty message
  // relies on the CRLF that ended the DATA command.
  return c.write(raw.ends_with("\r\n") ? ".\r\n" : (raw.empty() ? ".\r\n" : "\r\n.\r\n"));
}

std::string printable(std::string_view address) { return StripHeaderUnsafe(address); }

// Sends QUIT and closes the connection, whatever the outcome.
void quit(Connection& c) {
  net::Transport& t = c.transport();
  if (t.failed()) return;
  // Caps the wait for an answer nobody uses, while a timeout already below 10 s stays as it is.
  t.set_io_timeout(std::min(t.io_timeout(), kQuitTimeout));
  (void)c.command("QUIT");
}

}  // namespace

Sender NewSender(const config::Config& cfg) { return Sender{cfg}; }

Result<std::string> Sender::SendGetRaw(OutgoingMessage& msg, std::optional<std::chrono::milliseconds> limit) const {
  const config::MailServers servers = cfg.GetMailServers();
  std::optional<net::SteadyTime> deadline;
  if (limit) deadline = SteadyClock::now() + *limit;

  auto opened = open(servers, deadline);
  if (!opened) return wrap(opened.error(), "smtp connect failed");
  // Declared before the guard: locals are destroyed in reverse order, so QUIT goes out while the
  // Connection still exists.
  std::unique_ptr<Connection> conn = std::move(*opened);
  Connection& c = *conn;
  // QUIT on every way out once the connection exists.
  struct QuitGuard {
    Connection& c;
    ~QuitGuard() { quit(c); }
  } guard{c};

  if (auto h = handshake(c, servers); !h) return wrap(h.error(), "smtp connect failed");

  if (!msg.Username.empty() && !msg.Password.empty()) {
    if (auto a = authenticate(c, msg.Username, msg.Password); !a) return wrap(a.error(), "smtp auth failed");
  }

  auto built = buildMessage(msg, sources);
  if (!built) return std::unexpected(built.error());
  std::string raw = std::move(*built);

  if (unsafe_in_command(msg.From)) {
    return fail("smtp MAIL FROM failed: smtp: address must not contain CR, LF or NUL", ErrorKind::Invalid);
  }
  std::string mail = "MAIL FROM:<" + msg.From + ">";
  if (c.has_extension("8BITMIME")) mail += " BODY=8BITMIME";
  auto m = c.command(mail);
  if (!m) return wrap(m.error(), "smtp MAIL FROM failed");
  if (m->code != 250) return wrap(refused(*m), "smtp MAIL FROM failed");

  // Bcc addresses appear in the envelope here. The first refused recipient ends the send before
  // DATA, so nobody receives the message unless every address was accepted.
  for (const auto* list : {&msg.To, &msg.Cc, &msg.Bcc}) {
    for (const std::string& rcpt : *list) {
      std::string what = fmt::format("smtp RCPT TO {} failed", printable(rcpt));
      if (unsafe_in_command(rcpt)) {
        return fail(what + ": smtp: address must not contain CR, LF or NUL", ErrorKind::Invalid);
      }
      auto r = c.command("RCPT TO:<" + rcpt + ">");
      if (!r) return wrap(r.error(), what);
      if (r->code != 250 && r->code != 251) return wrap(refused(*r), what);
    }
  }

  auto d = c.command("DATA");
  if (!d) return wrap(d.error(), "smtp DATA failed");
  if (d->code != 354) return wrap(refused(*d), "smtp DATA failed");

  if (auto w = write_data(c, raw); !w) return wrap(w.error(), "smtp write failed");
  // The server may process the whole message before answering, hence the longer wait. The usual
  // timeout is restored before the result is tested, so it is back on failure too. A missing reply
  // does not prove that the message was not accepted.
  c.transport().set_io_timeout(kDataReplyTimeout);
  auto done = c.read_reply();
  c.transport().set_io_timeout(kReplyTimeout);
  if (!done) return wrap(done.error(), "smtp write failed");
  if (done->code != 250) return wrap(refused(*done), "smtp write failed");
  return raw;
}

}  // namespace mq::smtp
