// Server misbehaviour the SMTP recorder cannot be made to show (multi-line
// refusals, bytes injected after the STARTTLS answer, a server that goes
// silent), and the exact bytes of the data on the wire, played by a
// byte-scripted peer on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/config.h"
#include "smtp/sender.h"

namespace mq::smtp {
namespace {

using namespace std::chrono_literals;

// The server's end of one connection, used by the scripts. It does not own the socket: the thread
// in ScriptServer closes it after the script has run.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // Reads byte by byte so that nothing beyond the line break is taken from the socket. An empty
  // result means the connection ended or failed; if it ended within a line, the part already read
  // is returned.
  std::string read_line() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    received += line;
    return line;
  }
  // Reads until the end-of-data line.
  void read_data() {
    while (true) {
      std::string l = read_line();
      // The empty line stands for a lost connection; without that test the loop would never end.
      if (l.empty() || l == ".\r\n") return;
    }
  }
  // Without MSG_NOSIGNAL, writing to a client that has already left would raise SIGPIPE and end
  // the test program.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Shutting down ends the traffic both ways but keeps the descriptor valid for the close in the
  // server thread.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }
  // Reads one command and answers it.
  void answer(std::string_view reply) {
    read_line();
    send(reply);
  }
  std::string received;  // every byte the client sent

 private:
  int fd_;
};

// Serves exactly one connection on a thread of its own. A client has to connect and later hang up,
// because accept and the reading loop wait without a time limit and join waits for both.
class ScriptServer {
 public:
  explicit ScriptServer(std::function<void(Peer&)> script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system pick a free one, which getsockname then reports. Listening
    // starts before the thread does, so a client may connect as soon as the constructor returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread uses this object through its pointer, so the destructor must join before the
    // members go away.
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      Peer peer(fd);
      script(peer);
      // Until the client hangs up: whatever it still sends, QUIT answered.
      for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) {
        if (line == "QUIT\r\n") peer.send("221 bye\r\n");
      }
      // Written by the thread and read after its join, so no lock is needed.
      received_ = peer.received;
      ::close(fd);
    });
  }
  ~ScriptServer() { join(); }
  // Waits for the script and the client's hang-up; every byte the client sent.
  std::string join() {
    // A test may call join itself; the destructor's second call then skips the wait and does not
    // close the socket twice.
    if (thread_.joinable()) {
      thread_.join();
      ::close(listen_fd_);
    }
    return received_;
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

OutgoingMessage message() {
  OutgoingMessage m;
  m.From = "me@example.test";
  m.To = {"you@example.test"};
  m.Subject = "s";
  // Two lines begin with dots and the last has no line break, the inputs for dot doubling and for
  // the break added before the end-of-data line.
  m.BodyText = ".starts with a dot\n..two\nend";
  return m;
}

Sources fixed_sources() {
  Sources s;
  s.unix_nanos = [] { return int64_t{1700000000000000000}; };
  s.random_bytes = [](size_t n) { return std::string(n, '\0'); };
  s.zone = nullptr;
  return s;
}

Result<std::string> send_to(int port, bool tls, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  config::Config cfg;
  cfg.SetMailServers({"", 0, false, "127.0.0.1", port, tls});
  Sender sender{cfg, fixed_sources()};
  OutgoingMessage m = message();
  return sender.SendGetRaw(m, limit);
}

TEST(SmtpMisbehaviour, TheDataIsDotStuffedAndEndedOnItsOwnLine) {
  ScriptServer server([](Peer& p) {
    p.send("220 ready\r\n");
    // Announcing 8BITMIME is what makes the client add BODY=8BITMIME to its MAIL command, which is
    // checked below.
    p.answer("250-hi\r\n250 8BITMIME\r\n");
    p.answer("250 ok\r\n");
    p.answer("250 ok\r\n");
    p.answer("354 go\r\n");
    p.read_data();
    p.send("250 queued\r\n");
  });
  auto raw = send_to(server.port(), false);
  ASSERT_TRUE(raw) << raw.error().message();
  // Joining first makes sure the closing QUIT is in the text too.
  std::string wire = server.join();
  // The text form ends without a line break: the client adds one before
  // the end-of-data line, and doubles every dot that starts a line.
  std::string body = wire.substr(wire.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "..starts with a dot\r\n...two\r\nend\r\n.\r\nQUIT\r\n");
  EXPECT_TRUE(raw->ends_with("\r\n\r\n.starts with a dot\r\n..two\r\nend"));
  EXPECT_TRUE(wire.starts_with("EHLO localhost\r\nMAIL FROM:<me@example.test> BODY=8BITMIME\r\n"));
}

TEST(SmtpMisbehaviour, RefusalsAndBrokenServersFailTheStepWithItsText) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    bool tls;
    // Set for the silent server alone, where 300 ms is far below the 5 s that every case must stay
    // under.
    std::optional<std::chrono::milliseconds> limit;
    std::string error;
    // False where the reply cannot be parsed or the deadline has passed: the client then leaves
    // without a farewell.
    bool quit;  // QUIT was sent
  };
  // Plays the greeting and the answers to EHLO and MAIL, so the next command the script reads is
  // RCPT.
  auto to_rcpt = [](Peer& p) {
    p.send("220 ready\r\n");
    p.answer("250 hi\r\n");
    p.answer("250 ok\r\n");
  };
  Case cases[] = {
      {"multi-line refusal joined by line breaks",
       [&](Peer& p) {
         to_rcpt(p);
         // The code is kept once, at the front, and the three texts are joined by line breaks.
         p.answer("550-5.1.1 no such user\r\n550-here\r\n550 sorry\r\n");
       },
       false, std::nullopt, "smtp RCPT TO you@example.test failed: 550 5.1.1 no such user\nhere\nsorry", true},
      {"greeting refused", [](Peer& p) { p.send("554 go away\r\n"); }, false, std::nullopt,
       "smtp connect failed: 554 go away", true},
      {"bytes after the STARTTLS answer come before the handshake",
       [](Peer& p) {
         p.send("220 ready\r\n");
         p.answer("250-hi\r\n250 STARTTLS\r\n");
         // Both lines go out in a single send, so the extra one can reach the client along with
         // the answer, before any TLS byte.
         p.answer("220 go ahead\r\n250-injected\r\n");
       },
       true, std::nullopt, "smtp connect failed: smtp: server sent data before the TLS handshake", true},
      {"DATA refused", [&](Peer& p) {
         to_rcpt(p);
         p.answer("250 ok\r\n");
         p.answer("451 try later\r\n");
       },
       false, std::nullopt, "smtp DATA failed: 451 try later", true},
      {"a reply that is not SMTP", [](Peer& p) { p.send("HTTP/1.1 400 Bad Request\r\n"); }, false, std::nullopt,
       "smtp connect failed: smtp: malformed reply from server", false},
      {"a silent server past the session deadline", [&](Peer& p) { to_rcpt(p); p.read_line(); p.read_line(); },
       false, 300ms, "smtp RCPT TO you@example.test failed: deadline exceeded", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    auto started = std::chrono::steady_clock::now();
    auto raw = send_to(server.port(), c.tls, c.limit);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    std::string wire = server.join();
    EXPECT_EQ(wire.ends_with("QUIT\r\n"), c.quit) << wire;
  }
}

TEST(SmtpMisbehaviour, AServerThatHangsUpFailsTheStepInProgress) {
  ScriptServer server([](Peer& p) {
    p.send("220 ready\r\n");
    p.answer("250 hi\r\n");
    p.read_line();  // MAIL FROM, never answered
    // Hanging up after MAIL FROM has been read means the client is waiting for that answer, so the
    // error has to name this step.
    p.hang_up();
  });
  auto raw = send_to(server.port(), false);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "smtp MAIL FROM failed: connection closed by server");
}

}  // namespace
}  // namespace mq::smtp
