// libFuzzer entry: the IMAP client and its libetpan glue (response parsing,
// envelopes, flags, dates, literals, mailbox names) against a scripted peer
// on loopback. The input is the peer's side of a session: chunks separated
// by NUL bytes, the first the greeting, each later one the answer to the
// client's next command, with every "$T" replaced by that command's tag.
// The client runs one session of the calls the synchronisation makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "imap/client.h"

namespace mq::fuzzing::imap_session {

// The listening socket, made once; its port.
int Listener(int* port) {
  static int fd = -1;
  static int bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(fd >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    Check(::listen(fd, 4) == 0, "listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  *port = bound;
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The next command line of the client; nullopt when none comes within a
// short wait (the client is still reading an answer it found incomplete)
// or the client is gone.
std::optional<std::string> ReadCommand(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return std::nullopt;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void Serve(int fd, const std::vector<std::string_view>& chunks) {
  if (!chunks.empty()) SendAll(fd, chunks[0]);
  for (size_t i = 1; i < chunks.size(); ++i) {
    std::optional<std::string> cmd = ReadCommand(fd);
    if (!cmd) break;
    std::string tag = cmd->substr(0, cmd->find(' '));
    std::string answer;
    std::string_view c = chunks[i];
    for (size_t p = 0; p < c.size();) {
      if (c.substr(p, 2) == "$T") {
        answer += tag;
        p += 2;
      } else {
        answer.push_back(c[p++]);
      }
    }
    SendAll(fd, answer);
  }
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends (LOGOUT) until it closes.
  while (ReadCommand(fd)) {
  }
  ::close(fd);
}

}  // namespace mq::fuzzing::imap_session

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::fuzzing::imap_session;
  mq::fuzzing::QuietLog();
  std::string_view in = mq::fuzzing::AsText(data, size);
  std::vector<std::string_view> chunks;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    chunks.push_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  int port = 0;
  int lfd = Listener(&port);
  std::thread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd >= 0) Serve(fd, chunks);
  });

  mq::imap::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = mq::imap::Security::Plain;
  o.connect_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(5);
  o.greeting_timeout = std::chrono::seconds(5);
  o.limits.max_literal = 1u << 16;
  o.limits.max_line = 1u << 16;
  o.limits.max_responses = 256;
  {
    auto client = mq::imap::Client::connect(o);
    if (client) {
      mq::imap::Client& c = **client;
      (void)c.login("user", "secret");
      (void)c.list("", "*");
      (void)c.status("INBOX");
      (void)c.select("INBOX");
      mq::imap::FetchItems all = mq::imap::FetchItems::headers();
      all.body = true;
      (void)c.uid_fetch(mq::imap::NumSet::all(), all, [](mq::imap::Message&& m) {
        if (m.envelope) (void)m.envelope->subject.size();
      });
      (void)c.uid_search(mq::imap::Search::all());
      (void)c.logout();
    }
  }
  peer.join();
  return 0;
}
