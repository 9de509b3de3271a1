// A tiny blocking HTTP/1.1 client over POSIX sockets for the server tests:
// it sends exact bytes and reads what the server really wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mq::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string header(std::string_view name) const;  // "" when absent
  bool has(std::string_view name) const;
  int count(std::string_view name) const;
};

class Conn {
 public:
  explicit Conn(uint16_t port, int timeout_ms = 5000);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response; `head` = response to a HEAD request (no body).
  std::optional<RawResponse> read(bool head = false);
  // Reads the status line and headers only (event streams).
  std::optional<RawResponse> read_head();
  // Reads the next chunk of a chunked body; nullopt on close/error,
  // "" for the last chunk.
  std::optional<std::string> read_chunk();
  // One raw line without CRLF.
  std::optional<std::string> read_line() { return line(); }
  // True when the server closed the connection (read returns 0) within the timeout.
  bool closed_by_peer();
  // True when the server ended the connection with an orderly close (not a
  // reset) within the timeout.
  bool ended_cleanly();
  void close();

 private:
  bool fill();
  std::optional<std::string> line();
  std::optional<std::string> take(size_t n);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<RawResponse> fetch(uint16_t port, std::string_view method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string_view body = {});

}  // namespace mq::test
