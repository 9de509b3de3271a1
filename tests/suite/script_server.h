// A loopback HTTP server that plays a script per connection: the n-th
// connection's script gets the request head and sends exactly the bytes the
// test gives it, when the test wants them. Stands in for an event stream
// server that misbehaves on demand (split frames, endless lines, drops).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mq::suite::test {

// A flag one thread raises and others wait for (bounded waits).
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScriptConn {
 public:
  ScriptConn(int fd, std::string head, const std::atomic<bool>& stopping)
      : fd_(fd), head_(std::move(head)), stopping_(stopping) {}
  const std::string& head() const { return head_; }
  // Sends the bytes as one write; false when the client is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Keeps the connection open until the client closes it or the server
  // stops.
  void Hold() {
    char buf[4096];
    while (!stopping_ && ::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int fd_;
  std::string head_;
  const std::atomic<bool>& stopping_;
};

// The head of a close-delimited event stream answer.
inline constexpr const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

class ScriptServer {
 public:
  using Script = std::function<void(ScriptConn&)>;

  // Connection i (from 0) runs scripts[i]; later connections run the last.
  explicit ScriptServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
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
    accept_ = std::thread([this] { Serve(); });
  }
  ~ScriptServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  size_t requests() const {
    std::lock_guard lock(mu_);
    return heads_.size();
  }

 private:
  void Serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { Answer(c); });
    }
  }

  void Answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    Script script;
    {
      std::lock_guard lock(mu_);
      size_t i = heads_.size();
      heads_.push_back(head);
      if (!scripts_.empty()) script = scripts_[std::min(i, scripts_.size() - 1)];
    }
    if (script) {
      ScriptConn conn(c, head, stopping_);
      script(conn);
    }
    ::shutdown(c, SHUT_WR);
    // Drain until the client closes, so it reads everything before a reset.
    while (!stopping_ && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::close(c);
  }

  std::vector<Script> scripts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

}  // namespace mq::suite::test
