// Helpers of the desktop proxy and upload tests: a loopback HTTP peer that
// records what arrives and answers exactly the bytes a test gives it, a
// PageWriter that records the answer, and a live-heap meter.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "webview/app.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not installed here).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace mq::suite::testing {

// One request as it reached the peer.
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t body_bytes = 0;  // also counted when the body is not kept

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (text::equal_fold(k, name)) return v;
    }
    return "";
  }
  int values_count(std::string_view name) const {
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return text::equal_fold(h.first, name); }));
  }
  bool has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::equal_fold(h.first, name); });
  }
};

// A loopback HTTP/1.1 peer: each connection on a thread of its own, several
// requests per connection. The responder writes the whole answer to the
// socket (helpers below) and answers whether to close afterwards.
class RawUpstream {
 public:
  using Responder = std::function<bool(const Recorded&, int fd)>;

  explicit RawUpstream(Responder responder, bool keep_bodies = true)
      : responder_(std::move(responder)), keep_bodies_(keep_bodies) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawUpstream() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

  // Writes all bytes; false when the client went away.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A whole answer with Content-Length.
  static bool answer(int fd, std::string_view status_line, std::vector<std::pair<std::string, std::string>> headers,
                     std::string_view body) {
    std::string out = "HTTP/1.1 " + std::string(status_line) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return send_all(fd, out);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    auto fill = [&]() {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return finish(fd);
      }
      Recorded r;
      auto lines = text::split(std::string_view(buf).substr(0, end), '\n');
      auto first = text::split(text::trim(lines[0]), ' ');
      r.method = first.size() > 0 ? first[0] : "";
      r.target = first.size() > 1 ? first[1] : "";
      for (size_t i = 1; i < lines.size(); ++i) {
        auto l = text::trim(lines[i]);
        auto c = l.find(':');
        if (c == std::string_view::npos) continue;
        r.headers.emplace_back(std::string(text::trim(l.substr(0, c))), std::string(text::trim(l.substr(c + 1))));
      }
      buf.erase(0, end + 4);
      uint64_t want = text::parse_int64(r.header("Content-Length")).value_or(0);
      while (want > 0) {
        if (buf.empty() && !fill()) return finish(fd);
        size_t k = static_cast<size_t>(std::min<uint64_t>(want, buf.size()));
        if (keep_bodies_) r.body.append(buf, 0, k);
        r.body_bytes += k;
        buf.erase(0, k);
        want -= k;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      if (responder_(r, fd)) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }

  Responder responder_;
  bool keep_bodies_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<Recorded> requests_;
};

// A port nothing listens on (bound, then closed).
inline uint16_t refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Records what the proxy writes to the page. With `keep` false the body
// is only counted; `stop_after` makes Write answer false after that many
// bytes (a page that went away).
class RecordingWriter : public webview::PageWriter {
 public:
  explicit RecordingWriter(bool keep = true, uint64_t stop_after = UINT64_MAX) : keep_(keep), stop_after_(stop_after) {}
  void Start(int s, std::vector<webview::Header> h) override {
    ++starts;
    status = s;
    headers = std::move(h);
  }
  bool Write(std::string_view bytes) override {
    ++writes;
    if (keep_) body.append(bytes);
    bytes_written += bytes.size();
    return bytes_written < stop_after_;
  }
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      if (text::equal_fold(h.name, name)) return h.value;
    }
    return "";
  }
  int count(std::string_view name) const {
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return text::equal_fold(h.name, name); }));
  }

  int starts = 0;
  int writes = 0;
  int status = 0;
  std::vector<webview::Header> headers;
  std::string body;
  uint64_t bytes_written = 0;

 private:
  bool keep_;
  uint64_t stop_after_;
};

// Bytes the program holds on its heap now.
inline size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Samples the live heap while `work` runs; the largest growth seen.
inline size_t heap_growth_during(const std::function<void()>& work) {
  const size_t base = live_heap_bytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{base};
  std::thread sampler([&] {
    while (!done) {
      size_t now = live_heap_bytes();
      size_t p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak.load() > base ? peak.load() - base : 0;
}

// A page request as the desktop layer hands it over.
inline webview::PageRequest page_request(std::string method, std::string path, std::string query = "",
                                         std::vector<webview::Header> headers = {}, std::string body = "") {
  webview::PageRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.headers.push_back({"Host", webview::kPageHost});
  r.body = std::move(body);
  return r;
}

}  // namespace mq::suite::testing
