// A real HTTPS receiver on loopback for the webhook tests: it listens on
// 127.0.0.1 with the test server certificate (names "localhost" and
// 127.0.0.1, issued by the test CA), reads each request whole, records it
// with its exact body bytes, and answers what the test's responder says.
// One request per connection. A responder may hold its answer until the
// receiver is stopped (a receiver that never answers).
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"

namespace mq::chat::testing {

// An accept thread gives each connection its own thread, which does the TLS handshake, reads one
// request, records it under the mutex and then asks the responder what to do. Recording comes
// first, so a client holding its answer is already counted, and so is one whose answer is held.
// Failed handshakes and incomplete requests are not recorded. stop() raises a flag that the
// polling loops check every 50 ms, joins the threads and only then releases the socket and TLS
// context.
struct ReceivedRequest {
  std::string method;
  std::string target;
  // A repeated header keeps its last value here, while header_names lists each occurrence.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::string> header_names;      // as sent, in order
  std::string body;                           // the exact bytes
};

struct ReceiverReply {
  ReceiverReply(int s = 204, std::string loc = "") : status(s), location(std::move(loc)) {}
  int status = 204;
  std::string location;  // sent as Location when not empty
  bool hold = false;     // never answer; the connection ends with stop()
};

// The responder runs on connection threads, possibly several at once, so state it shares needs its
// own protection. The threads capture this, so the object must stay where it is.
class WebhookReceiver {
 public:
  using Responder = std::function<ReceiverReply(const ReceivedRequest&, int index)>;

  WebhookReceiver(const std::string& cert, const std::string& key, Responder responder)
      : responder_(std::move(responder)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "receiver: cannot load the test certificate";
      // Leaves fd_ at -1, port_ at 0 and no thread started; stop() copes with each of these.
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one, which getsockname reads back below. Tests
    // can then run side by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "receiver: cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and every member is initialised.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~WebhookReceiver() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      // Makes a second call harmless, such as the destructor's after a test has called stop()
      // itself.
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    // The accept thread goes first because it alone adds to conns_; after this join the list no
    // longer changes. mu_ is already released, since the threads need it to see the flag.
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : conns_) t.join();
    conns_.clear();
    // Closed only after the accept loop has ended, so the loop never polls a descriptor number
    // that was given to something else.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/hook") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Waits until at least n requests arrived; false after `limit`.
  bool wait_count(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout is the normal case here and leads back to the check of the stop flag.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads with a short poll so that stop() ends a held connection.
  bool read_some(SSL* ssl, int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling with
      // some pending could wait for data that is already here.
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (stopping()) return false;
        if (r <= 0) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
      }
      // WANT_READ means that a TLS record is still incomplete. Any other result, a close by the
      // peer included, ends the read.
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ) continue;
      return false;
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string data;
    ReceivedRequest req;
    bool complete = false;
    if (SSL_accept(ssl) == 1) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(ssl, fd, data)) break;
      // After a failed read head_end still holds npos from the last search, so a request cut off
      // in its head is skipped.
      if (head_end != std::string::npos) {
        // Splitting at the newline leaves a carriage return on the lines; trim() takes it off the
        // header values.
        auto lines = text::split(data.substr(0, head_end), '\n');
        auto first = text::split(lines.empty() ? "" : lines[0], ' ');
        if (first.size() >= 2) req.method = first[0], req.target = first[1];
        for (size_t i = 1; i < lines.size(); ++i) {
          auto colon = lines[i].find(':');
          if (colon == std::string::npos) continue;
          req.header_names.push_back(lines[i].substr(0, colon));
          req.headers[text::to_lower(lines[i].substr(0, colon))] =
              std::string(text::trim(lines[i].substr(colon + 1)));
        }
        size_t want = 0;
        // Without Content-Length the recorded body is empty; chunked bodies are not decoded.
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
        // Part of the body may have arrived with the head. It begins after the four bytes of the
        // blank line.
        std::string body = data.substr(head_end + 4);
        bool ok = true;
        // ok stays true when the body is already whole, and turns false when a read fails first.
        while (body.size() < want && (ok = read_some(ssl, fd, body))) {
        }
        req.body = body.substr(0, want);
        complete = ok;
      }
    }
    if (complete) {
      int index;
      {
        std::lock_guard lock(mu_);
        // Taken under the same lock as the push, so each request has its own index, starting at 0.
        index = static_cast<int>(requests_.size());
        requests_.push_back(req);
      }
      cv_.notify_all();
      // Called without the lock, so a responder may use count() or requests().
      ReceiverReply reply = responder_(req, index);
      if (reply.hold) {
        std::unique_lock lock(mu_);
        // Waiting releases mu_, so other requests are still recorded while this connection stays
        // open and silent.
        cv_.wait(lock, [&] { return stopped_; });
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Length: 2\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        out += "Connection: close\r\n\r\nok";
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
    SSL_free(ssl);
    ::close(fd);
  }

  Responder responder_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread, then by stop()
  mutable std::mutex mu_;
  // Serves both wait_count() and held answers, which wait for different conditions, so every
  // signal has to be notify_all.
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace mq::chat::testing
