#include "net/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/time.h"

namespace mq::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string openssl_errors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool is_ip_literal(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Keeps the subject and reason of the first certificate the verifier refuses;
// the verdict itself is left as it is.
int remember_refusal(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* refusal = ssl != nullptr ? static_cast<Transport::Refusal*>(SSL_get_app_data(ssl)) : nullptr;
  if (refusal == nullptr || !refusal->reason.empty()) return ok;
  refusal->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr) {
      X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      if (n > 0) refusal->subject.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
    }
  }
  return ok;
}

constexpr const char* kDeadlineExceeded = "deadline exceeded";

}  // namespace

Transport::Transport(int fd, std::chrono::milliseconds io_timeout, std::optional<SteadyTime> deadline)
    : fd_(fd), io_timeout_(io_timeout), deadline_(deadline) {}

Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void Transport::set_error(std::string message, ErrorKind kind) {
  if (!failed_) error_ = Error(std::move(message), kind);
  failed_ = true;
}

Result<std::unique_ptr<Transport>> Transport::connect(const std::string& host, int port,
                                                      std::chrono::milliseconds timeout,
                                                      std::chrono::milliseconds io_timeout, DialFailure* why,
                                                      std::optional<SteadyTime> deadline_limit) {
  DialFailure ignored = DialFailure::None;
  if (why == nullptr) why = &ignored;
  std::string where = fmt::format("{}:{}", host, port);
  if (port <= 0 || port > 65535) {
    *why = DialFailure::Other;
    return fail("dial tcp " + where + ": invalid port", ErrorKind::Invalid);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    *why = gai == EAI_NONAME || gai == EAI_NODATA ? DialFailure::HostNotFound : DialFailure::Unreachable;
    return fail(fmt::format("dial tcp {}: lookup {}: {}", where, host, gai_strerror(gai)), ErrorKind::Unavailable);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  auto deadline = Clock::now() + timeout;
  const bool overall = deadline_limit && *deadline_limit < deadline;
  if (overall) deadline = *deadline_limit;
  std::string last = "no address";
  ErrorKind last_kind = ErrorKind::Unavailable;
  DialFailure last_failure = DialFailure::Unreachable;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int pr = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (pr <= 0) {
        ::close(fd);
        last = overall ? kDeadlineExceeded : "i/o timeout";
        last_kind = ErrorKind::Timeout;
        last_failure = DialFailure::Timeout;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      last = std::strerror(errno);
      last_kind = ErrorKind::Unavailable;
      last_failure = errno == ECONNREFUSED ? DialFailure::Refused
                     : errno == ETIMEDOUT  ? DialFailure::Timeout
                                           : DialFailure::Unreachable;
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Transport>(new Transport(fd, io_timeout, deadline_limit));
  }
  *why = last_failure;
  return fail(fmt::format("dial tcp {}: {}", where, last), last_kind);
}

bool Transport::wait(short events, SteadyTime until, const char* what) {
  const bool overall = deadline_ && *deadline_ < until;
  if (overall) until = *deadline_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      if (overall) {
        set_error(kDeadlineExceeded, ErrorKind::Timeout);
      } else {
        set_error(fmt::format("{} timed out after {}", what, format_duration(io_timeout_)), ErrorKind::Timeout);
      }
      return false;
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      set_error(fmt::format("{}: {}", what, std::strerror(errno)), ErrorKind::Unavailable);
      return false;
    }
    if (r > 0) return true;
  }
}

Status Transport::start_tls(const std::string& name, const std::string& ca_file, std::chrono::milliseconds timeout,
                            TLSFailure* why) {
  TLSFailure ignored;
  if (why == nullptr) why = &ignored;
  why->kind = TLSFailure::Kind::Other;
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return fail("tls: " + openssl_errors());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, remember_refusal);
  int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                               : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
  if (loaded != 1) return fail("tls: cannot load trusted roots: " + openssl_errors());
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return fail("tls: " + openssl_errors());
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_app_data(ssl_, &refusal_);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) {
      return fail("tls: bad address " + name);
    }
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl_), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, name.c_str()) != 1) return fail("tls: bad host name " + name);
  }
  SSL_set_fd(ssl_, fd_);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake")) {
        why->kind = error_.is(ErrorKind::Timeout) ? TLSFailure::Kind::Timeout : TLSFailure::Kind::Handshake;
        return fail("tls: " + error_.message(), error_.kind());
      }
      continue;
    }
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      why->kind = TLSFailure::Kind::Certificate;
      why->cert_subject = refusal_.subject;
      why->verify_reason = refusal_.reason.empty() ? X509_verify_cert_error_string(v) : refusal_.reason;
      return fail(fmt::format("tls: certificate for {} refused: {}", name, X509_verify_cert_error_string(v)),
                  ErrorKind::Other);
    }
    std::string detail = openssl_errors();
    const bool closed = detail.empty() && (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN);
    if (detail.empty()) detail = closed ? "connection closed" : "handshake failed";
    why->kind = closed ? TLSFailure::Kind::Closed : TLSFailure::Kind::Handshake;
    return fail("tls: handshake with " + name + " failed: " + detail, ErrorKind::Unavailable);
  }
  // SSL_VERIFY_PEER already failed the handshake on a bad chain or name;
  // check once more that a certificate was presented and accepted.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) {
    why->kind = TLSFailure::Kind::Certificate;
    why->verify_reason = "no certificate";
    return fail("tls: server sent no certificate");
  }
  X509_free(cert);
  if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    why->kind = TLSFailure::Kind::Certificate;
    return fail("tls: certificate refused");
  }
  why->kind = TLSFailure::Kind::None;
  return ok();
}

bool Transport::tls_pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

bool Transport::socket_readable() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

ssize_t Transport::read(void* buf, size_t count) {
  if (failed_) return -1;
  auto deadline = Clock::now() + io_timeout_;
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(count, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read")) return -1;
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
          set_error("connection closed by server", ErrorKind::Unavailable);
        } else {
          set_error("tls read: " + openssl_errors(), ErrorKind::Unavailable);
        }
        return -1;
      }
      return r;
    }
    ssize_t n = ::recv(fd_, buf, count, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!wait(POLLIN, deadline, "read")) return -1;
        continue;
      }
      set_error(fmt::format("read: {}", std::strerror(errno)), ErrorKind::Unavailable);
      return -1;
    }
    if (n == 0) {
      set_error("connection closed by server", ErrorKind::Unavailable);
      return -1;
    }
    return n;
  }
}

ssize_t Transport::write(const void* buf, size_t count) {
  if (failed_) return -1;
  auto deadline = Clock::now() + io_timeout_;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p + done, static_cast<int>(std::min<size_t>(count - done, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write")) return -1;
          continue;
        }
        set_error("tls write: connection lost", ErrorKind::Unavailable);
        return -1;
      }
      done += static_cast<size_t>(r);
    } else {
      ssize_t r = ::send(fd_, p + done, count - done, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (!wait(POLLOUT, deadline, "write")) return -1;
          continue;
        }
        set_error(fmt::format("write: {}", std::strerror(errno)), ErrorKind::Unavailable);
        return -1;
      }
      done += static_cast<size_t>(r);
    }
  }
  return static_cast<ssize_t>(count);
}

}  // namespace mq::net
