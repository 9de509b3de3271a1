/*
 * Sends requests over a loopback TCP socket and parses the answers from the raw bytes. Everything
 * received goes through one buffer: fill() appends to it, and line() and take() cut from its
 * front, so bytes beyond one part wait there for the next. read() builds on this by taking the
 * head first and then choosing how the body ends. The two close checks bypass the buffer and
 * discard what they receive, so they belong after the last read.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace mq::test {

// Returns the first match, ignoring letter case. The lengths are compared first because
// strncasecmp alone would accept a longer name with the same start.
std::string RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool RawResponse::has(std::string_view name) const { return count(name) > 0; }

int RawResponse::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  }
  return n;
}

Conn::Conn(uint16_t port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. With these
  // limits a silent server makes recv fail instead of hanging the test.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::send(std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. The loop is needed because send may accept only part.
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::fill() {
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool Conn::closed_by_peer() {
  while (true) {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    // A reset counts as closed here, but a timeout does not.
    if (n < 0) return errno == ECONNRESET;
  }
}

bool Conn::ended_cleanly() {
  while (true) {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::optional<std::string> Conn::line() {
  while (true) {
    // Searches the whole buffer again after each fill, so a CRLF split between two reads is still
    // found.
    auto p = buf_.find("\r\n");
    if (p != std::string::npos) {
      std::string l = buf_.substr(0, p);
      buf_.erase(0, p + 2);
      return l;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> Conn::take(size_t n) {
  while (buf_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string s = buf_.substr(0, n);
  buf_.erase(0, n);
  return s;
}

std::optional<RawResponse> Conn::read_head() {
  RawResponse r;
  auto status = line();
  while (status && status->starts_with("HTTP/1.1 100")) {
    line();  // blank line after the interim answer
    status = line();
  }
  // "HTTP/1.1 " takes 9 characters and the code 3, so a shorter line cannot hold a status.
  if (!status || status->size() < 12) return std::nullopt;
  r.status = std::atoi(status->substr(9, 3).c_str());
  while (true) {
    auto l = line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    auto c = l->find(':');
    if (c == std::string::npos) return std::nullopt;
    std::string v = l->substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(l->substr(0, c), v);
  }
  return r;
}

std::optional<std::string> Conn::read_chunk() {
  auto l = line();
  if (!l) return std::nullopt;
  // The size is hexadecimal, "1a" being 26, and parsing stops at a ";" so chunk extensions are
  // ignored.
  size_t n = std::strtoul(l->c_str(), nullptr, 16);
  if (n == 0) {
    line();
    return std::string();
  }
  auto data = take(n);
  if (!data) return std::nullopt;
  line();
  return data;
}

std::optional<RawResponse> Conn::read(bool head) {
  auto r = read_head();
  if (!r) return std::nullopt;
  // These answers have no body even if they state a length; waiting for one would run into the
  // timeout.
  if (head || r->status == 304 || r->status == 204) return r;
  if (r->header("Transfer-Encoding") == "chunked") {
    while (true) {
      auto c = read_chunk();
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
  } else if (r->has("Content-Length")) {
    auto b = take(std::strtoul(r->header("Content-Length").c_str(), nullptr, 10));
    if (!b) return std::nullopt;
    r->body = *b;
  } else {
    // With no stated length the body runs until the connection ends.
    while (fill()) {
    }
    r->body = std::move(buf_);
    buf_.clear();
  }
  return r;
}

std::optional<RawResponse> fetch(uint16_t port, std::string_view method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::string_view body) {
  Conn c(port);
  if (!c.ok()) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) has_host = true;
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // These methods state a length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.send(req)) return std::nullopt;
  return c.read(method == "HEAD");
}

}  // namespace mq::test
