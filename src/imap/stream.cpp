#include "imap/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace mq::imap::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kKeepHead = 1000;
constexpr size_t kKeepTail = 32;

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

}  // namespace

// ---------------------------------------------------------------- Scanner

bool Scanner::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (literal_left_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(literal_left_, bytes.size() - i));
      literal_left_ -= take;
      i += take;
      if (literal_left_ == 0) continuation_ = true;
      continue;
    }
    size_t nl = bytes.find('\n', i);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view part = bytes.substr(i, end - i);
    line_len_ += part.size();
    if (line_len_ > limits_.max_line) {
      error_ = fmt::format("response line longer than {} bytes", limits_.max_line);
      return false;
    }
    if (head_.size() < kKeepHead) head_.append(part.substr(0, kKeepHead - head_.size()));
    if (part.size() >= kKeepTail) {
      tail_.assign(part.substr(part.size() - kKeepTail));
    } else {
      tail_.append(part);
      if (tail_.size() > kKeepTail) tail_.erase(0, tail_.size() - kKeepTail);
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
    end_line();
    if (!error_.empty()) return false;
  }
  return true;
}

void Scanner::end_line() {
  if (!tail_.empty() && tail_.back() == '\r') tail_.pop_back();
  std::string head = head_;
  if (line_len_ <= kKeepHead && !head.empty() && head.back() == '\r') head.pop_back();
  if (!continuation_) {
    last_line_ = head;
    if (head.size() >= 2 && head[0] == '*' && head[1] == ' ') {
      ++responses_;
      if (responses_ > limits_.max_responses) {
        error_ = fmt::format("more than {} responses to one command", limits_.max_responses);
      }
      // "* <n> EXISTS|EXPUNGE|FETCH|RECENT" and "* VANISHED" change the mailbox.
      if (head.size() > 2 && ((head[2] >= '0' && head[2] <= '9') || head.compare(2, 8, "VANISHED") == 0)) {
        updates_ = true;
      }
    }
  }
  // A line ending in {n} or {n+} announces a literal of n bytes, except in
  // the free text of a status response ("NO no mailbox {5}") or a
  // continuation request, which hold no literals.
  bool text_line = false;
  if (!continuation_) {
    size_t sp = head.find(' ');
    std::string_view first(head.data(), sp == std::string::npos ? head.size() : sp);
    std::string_view second;
    if (sp != std::string::npos) {
      second = std::string_view(head).substr(sp + 1);
      second = second.substr(0, second.find(' '));
    }
    text_line = first == "+";
    for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
      text_line = text_line || text::equal_fold(second, status);
    }
  }
  continuation_ = false;
  if (!text_line && !tail_.empty() && tail_.back() == '}') {
    size_t open = tail_.rfind('{');
    if (open != std::string::npos) {
      std::string_view num(tail_.data() + open + 1, tail_.size() - open - 2);
      if (!num.empty() && num.back() == '+') num.remove_suffix(1);
      bool digits = !num.empty() && num.size() <= 19;
      uint64_t n = 0;
      for (char c : num) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (digits) {
        if (n > limits_.max_literal) {
          error_ = fmt::format("literal of {} bytes is over the limit of {} bytes", n, limits_.max_literal);
        }
        literal_left_ = n;
        if (n == 0) continuation_ = true;
      }
    }
  }
  line_len_ = 0;
  head_.clear();
  tail_.clear();
}

// ---------------------------------------------------------------- Stream

Stream::Stream(int fd, std::chrono::milliseconds read_timeout, Limits limits)
    : fd_(fd), read_timeout_(read_timeout), scanner_(limits) {}

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void Stream::set_error(std::string message, ErrorKind kind) {
  if (!failed_) error_ = Error(std::move(message), kind);
  failed_ = true;
}

Result<std::unique_ptr<Stream>> Stream::connect(const std::string& host, int port,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds read_timeout, Limits limits,
                                                Failure* why) {
  Failure ignored = Failure::None;
  if (why == nullptr) why = &ignored;
  std::string where = fmt::format("{}:{}", host, port);
  if (port <= 0 || port > 65535) {
    *why = Failure::Other;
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
    *why = gai == EAI_NONAME || gai == EAI_NODATA ? Failure::HostNotFound : Failure::Unreachable;
    return fail(fmt::format("dial tcp {}: lookup {}: {}", where, host, gai_strerror(gai)), ErrorKind::Unavailable);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  auto deadline = Clock::now() + timeout;
  std::string last = "no address";
  ErrorKind last_kind = ErrorKind::Unavailable;
  Failure last_failure = Failure::Unreachable;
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
        last = "i/o timeout";
        last_kind = ErrorKind::Timeout;
        last_failure = Failure::Timeout;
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
      last_failure = errno == ECONNREFUSED ? Failure::Refused
                     : errno == ETIMEDOUT  ? Failure::Timeout
                                           : Failure::Unreachable;
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Stream>(new Stream(fd, read_timeout, limits));
  }
  *why = last_failure;
  return fail(fmt::format("dial tcp {}: {}", where, last), last_kind);
}

bool Stream::wait(short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      set_error(fmt::format("{} timed out after {}", what, format_duration(read_timeout_)), ErrorKind::Timeout);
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

namespace {

// Keeps the subject and reason of the first certificate the verifier refuses;
// the verdict itself is left as it is.
int remember_refusal(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* refusal = ssl != nullptr ? static_cast<Stream::Refusal*>(SSL_get_app_data(ssl)) : nullptr;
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

}  // namespace

Status Stream::start_tls(const std::string& name, const std::string& ca_file, std::chrono::milliseconds timeout,
                         FailureDetail* why) {
  FailureDetail ignored;
  if (why == nullptr) why = &ignored;
  why->stage = "tls";
  why->failure = Failure::Other;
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
        why->failure = error_.is(ErrorKind::Timeout) ? Failure::Timeout : Failure::TLSHandshake;
        return fail("tls: " + error_.message(), error_.kind());
      }
      continue;
    }
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      why->failure = Failure::Certificate;
      why->cert_subject = refusal_.subject;
      why->verify_reason = refusal_.reason.empty() ? X509_verify_cert_error_string(v) : refusal_.reason;
      return fail(fmt::format("tls: certificate for {} refused: {}", name, X509_verify_cert_error_string(v)),
                  ErrorKind::Other);
    }
    std::string detail = openssl_errors();
    const bool closed = detail.empty() && (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN);
    if (detail.empty()) detail = closed ? "connection closed" : "handshake failed";
    why->failure = closed ? Failure::Closed : Failure::TLSHandshake;
    return fail("tls: handshake with " + name + " failed: " + detail, ErrorKind::Unavailable);
  }
  // SSL_VERIFY_PEER already failed the handshake on a bad chain or name;
  // check once more that a certificate was presented and accepted.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) {
    why->failure = Failure::Certificate;
    why->verify_reason = "no certificate";
    return fail("tls: server sent no certificate");
  }
  X509_free(cert);
  if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    why->failure = Failure::Certificate;
    return fail("tls: certificate refused");
  }
  why->failure = Failure::None;
  why->stage.clear();
  return ok();
}

bool Stream::has_pending() const { return !pending_.empty() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

bool Stream::socket_readable() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Result<std::string> Stream::peek_greeting() {
  char buf[1024];
  while (pending_.find('\n') == std::string::npos) {
    ssize_t n = read(buf, sizeof buf);
    if (n < 0) return std::unexpected(error_);
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string line = pending_.substr(0, pending_.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ssize_t Stream::read(void* buf, size_t count) {
  if (failed_) return -1;
  if (!pending_.empty()) {
    size_t n = std::min(count, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  auto deadline = Clock::now() + read_timeout_;
  for (;;) {
    ssize_t n;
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
      n = r;
    } else {
      n = ::recv(fd_, buf, count, 0);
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
    }
    if (!scanner_.feed(std::string_view(static_cast<const char*>(buf), static_cast<size_t>(n)))) {
      set_error(scanner_.error(), ErrorKind::Invalid);
      return -1;
    }
    return n;
  }
}

ssize_t Stream::write(const void* buf, size_t count) {
  if (failed_) return -1;
  scanner_.begin_command();
  auto deadline = Clock::now() + read_timeout_;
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

// ---------------------------------------------------------------- libetpan glue

namespace {

Stream* of(mailstream_low* s) { return static_cast<Stream*>(s->data); }

// These run inside libetpan's C frames: nothing may throw through them.
ssize_t low_read(mailstream_low* s, void* buf, size_t count) noexcept {
  try {
    return of(s)->read(buf, count);
  } catch (...) {
    return -1;
  }
}
ssize_t low_write(mailstream_low* s, const void* buf, size_t count) noexcept {
  try {
    return of(s)->write(buf, count);
  } catch (...) {
    return -1;
  }
}
int low_close(mailstream_low*) { return 0; }
int low_get_fd(mailstream_low* s) { return of(s)->fd(); }
void low_free(mailstream_low* s) {
  delete of(s);
  s->data = nullptr;
  std::free(s);
}
void low_cancel(mailstream_low*) {}
struct mailstream_cancel* low_get_cancel(mailstream_low*) { return nullptr; }
carray* low_get_certificate_chain(mailstream_low*) { return nullptr; }
int low_setup_idle(mailstream_low*) { return -1; }
int low_unsetup_idle(mailstream_low*) { return -1; }
int low_interrupt_idle(mailstream_low*) { return -1; }

mailstream_low_driver kDriver = {
    low_read,  low_write,      low_close,       low_get_fd,     low_free,          low_cancel,
    low_get_cancel, low_get_certificate_chain, low_setup_idle, low_unsetup_idle, low_interrupt_idle,
};

}  // namespace

mailstream_low* Stream::into_low(std::unique_ptr<Stream> stream) {
  mailstream_low* low = mailstream_low_new(stream.get(), &kDriver);
  if (low != nullptr) stream.release();
  return low;
}

}  // namespace mq::imap::detail
