// A loopback HTTP/1.1 server for the update tests: each path answers a
// fixed reply, written in the pieces given (so a test controls where the
// body ends), then the connection closes. Records the paths asked for.
// The release owner's feed service cannot run here; this stands in for it.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mq::update::test {

// With pieces "ab" and "cde" the default length announces 5. Setting content_length to 10
// announces 10 but still sends 5 bytes, so the client sees a body cut short.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, sent in these pieces one after the other.
  std::vector<std::string> pieces;
  // Content-Length to announce; -1: the body's length; -2: none (the body
  // ends with the connection).
  int64_t content_length = -1;
  // After the first piece, hold the connection open (sending nothing more)
  // until the server is destroyed.
  bool hold = false;
};

// One thread accepts connections and each connection gets a worker of its own. mu_ guards routes_,
// requested_, open_ and workers_, which the test and those threads share; stopping_ is atomic
// because serve() reads it without the lock.
class FeedServer {
 public:
  FeedServer() { open(); }
  FeedServer(const std::string& cert_file, const std::string& key_file) {
    // The context must be ready before open(), which starts the thread whose workers use it.
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(tls_, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM);
    open();
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname() below reads it back for
    // url().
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

 public:
  // The order matters: stop accepting first, so that no new worker can appear, then wake and join
  // the existing ones, and free the TLS context last because they use it.
  ~FeedServer() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a worker about to wait on held_ cannot miss the notification.
      stopping_ = true;
    }
    held_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes accept(); the descriptor is closed only after the thread has ended
    // and can no longer use it.
    thread_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Only shut down, which wakes a blocked read; the worker still owns the descriptor and
      // closes it.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      // Moved out and joined without the lock, because close_client() needs mu_ and would
      // otherwise deadlock with the join.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (tls_) SSL_CTX_free(tls_);
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    // Replaces an earlier reply for the path; a request already looked up keeps its own copy.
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
      // Listed before its worker starts, so close_client() finds it there.
      open_.push_back(c);
      workers_.emplace_back([this, c] { answer(c); });
    }
  }

  void close_client(int c) {
    {
      std::lock_guard lock(mu_);
      // Removed before closing, or the destructor could shut down a reused descriptor number.
      std::erase(open_, c);
    }
    ::close(c);
  }

  static void send_all(int c, SSL* ssl, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                      : ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      // A peer that has gone ends the sending quietly; partial writes continue from off.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  static ssize_t receive(int c, SSL* ssl, char* buf, size_t n) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(c, buf, n, 0);
  }

  void answer(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      // After a failed handshake no path is recorded, as no request was read.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close_client(c);
        return;
      }
    }
    answer_on(c, ssl);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close_client(c);
  }

  void answer_on(int c, SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = receive(c, ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, giving the 10 characters from 4; a
    // query string would stay part of the path.
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      // Recorded before any reply is sent, and also for paths that get a 404.
      requested_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) {
        // Copied so that the slow sending runs without the lock.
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
    send_all(c, ssl, out);
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      send_all(c, ssl, r.pieces[i]);
      // Checked after a piece is sent, so a reply without pieces is never held. The wait releases
      // mu_ meanwhile.
      if (r.hold) {
        std::unique_lock lock(mu_);
        held_.wait(lock, [this] { return stopping_.load(); });
        return;
      }
    }
    // Over TLS, answer() ends the session with SSL_shutdown() instead.
    if (ssl) return;
    ::shutdown(c, SHUT_WR);
    // Drain until the client closes, so it reads everything before a reset.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable held_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requested_;
  std::vector<int> open_;
  // Finished workers stay here until the destructor joins them.
  std::vector<std::thread> workers_;
};

}  // namespace mq::update::test
