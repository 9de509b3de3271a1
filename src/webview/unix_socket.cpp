/*
 * Carries text lines over Unix stream sockets, with a client end and a small server built on the
 * same line reader. LineSocket keeps bytes past the current line in buffered_, so several lines
 * may arrive in one read and one line in several. LineServer::Start prepares the listening socket
 * and a pipe before it starts the thread that runs Loop. Stop sets a flag and writes to the pipe,
 * so the thread ends whether it is waiting for a client or reading from one.
 */
#include "webview/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace mq::webview {

namespace unix_socket_detail {

// The path must leave room for a final zero byte: with the 108-byte sun_path of Linux, 107
// characters fit. An empty path is refused because a zero first byte would mean an abstract name.
bool FillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

// Clamped at 0, since poll takes a negative timeout as no limit.
int64_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace unix_socket_detail

LineSocket::~LineSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<LineSocket>> LineSocket::Connect(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!unix_socket_detail::FillAddress(path, addr)) return fail("socket path too long: " + path.string(), ErrorKind::Invalid);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason is saved first.
    int e = errno;
    ::close(fd);
    return fail(std::string("connect: ") + std::strerror(e), ErrorKind::Unavailable);
  }
  return std::make_unique<LineSocket>(fd);
}

bool LineSocket::WriteLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, and MSG_NOSIGNAL turns a vanished peer into an error
    // return instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A timeout leaves a partial line in buffered_, so the next call goes on from there; Loop needs
// this for its 100 ms slices. The buffer is searched before poll, which knows nothing of bytes
// already received.
std::optional<std::string> LineSocket::ReadLine(size_t max, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      if (nl > max) return std::nullopt;
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (buffered_.size() > max) {
      closed_ = true;
      return std::nullopt;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(unix_socket_detail::RemainingMs(deadline)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return std::nullopt;
    if (r < 0) {
      closed_ = true;
      return std::nullopt;
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Result<std::unique_ptr<LineServer>> LineServer::Start(std::filesystem::path path, Handler handler, size_t max_line) {
  sockaddr_un addr;
  if (!unix_socket_detail::FillAddress(path, addr)) return fail("socket path too long: " + path.string(), ErrorKind::Invalid);
  std::unique_ptr<LineServer> s(new LineServer());
  s->path_ = std::move(path);
  s->handler_ = std::move(handler);
  s->max_line_ = max_line;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  s->listen_fd_ = fd;
  // The socket inode's mode becomes the file's: owner-only from the start.
  ::fchmod(fd, 0600);
  ::unlink(s->path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + s->path_.string() + ": " + std::strerror(errno));
  }
  ::chmod(s->path_.c_str(), 0600);
  if (::listen(fd, 16) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // Started last, because Loop reads the descriptors and the handler without a lock.
  s->thread_ = std::thread([raw = s.get()] { raw->Loop(); });
  return s;
}

LineServer::~LineServer() {
  Stop();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Must not be called from the handler, which runs on thread_ and would be joining itself.
void LineServer::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::unlink(path_.c_str());
}

void LineServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The byte from Stop() is never read, so it is still seen here after a client has been served.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    LineSocket conn(c);
    for (;;) {
      // A quiet client is dropped after two seconds so that others get
      // served; Stop() is noticed within a tenth of one.
      std::optional<std::string> line;
      for (int i = 0; i < 20 && !line && !stopping_.load(); ++i) {
        line = conn.ReadLine(max_line_, std::chrono::milliseconds(100));
        if (!line && conn.closed()) break;
      }
      if (!line) break;
      if (!conn.WriteLine(handler_(*line))) break;
    }
  }
}

}  // namespace mq::webview
