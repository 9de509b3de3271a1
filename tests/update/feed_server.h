// A loopback HTTP/1.1 server for the update tests: each path answers a
// fixed reply, written in the pieces given (so a test controls where the
// body ends), then the connection closes. Records the paths asked for.
// The release owner's feed service cannot run here; this stands in for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mq::update::test {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, sent in these pieces one after the other.
  std::vector<std::string> pieces;
  // Content-Length to announce; -1: the body's length; -2: none (the body
  // ends with the connection).
  int64_t content_length = -1;
};

class FeedServer {
 public:
  FeedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FeedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  void set_body(const std::string& path, std::string body) {
    Reply r;
    r.pieces = {std::move(body)};
    set(path, std::move(r));
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { answer(c); });
    }
  }

  void close_client(int c) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::close(c);
  }

  static void send_all(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close_client(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      requested_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) {
        r = it->second;
        found = true;
      }
    }
    if (!found) r = Reply{404, {}, {"not found"}, -1};
    size_t total = 0;
    for (const auto& p : r.pieces) total += p.size();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.content_length == -1) out += "Content-Length: " + std::to_string(total) + "\r\n";
    else if (r.content_length >= 0) out += "Content-Length: " + std::to_string(r.content_length) + "\r\n";
    out += "\r\n";
    send_all(c, out);
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      send_all(c, r.pieces[i]);
    }
    ::shutdown(c, SHUT_WR);
    // Drain until the client closes, so it reads everything before a reset.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    close_client(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requested_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace mq::update::test
