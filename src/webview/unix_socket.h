// Unix-domain stream sockets speaking one line per message: the small OS
// seam under the single-instance hand-off and the test control socket.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace mq::webview {

// A connected socket; closed with the object.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  static Result<std::unique_ptr<LineSocket>> Connect(const std::filesystem::path& path);
  // Writes the line and a "\n". False when the peer is gone.
  bool WriteLine(std::string_view line);
  // The next line without its "\n"; nullopt at end, on error, when the line
  // exceeds `max` bytes or nothing complete arrives within `timeout`.
  std::optional<std::string> ReadLine(size_t max, std::chrono::milliseconds timeout);
  // True once the peer closed, a read failed or a line was too long.
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
  std::string buffered_;
};

// Listens at a path (a stale socket file there is replaced; the file is
// owner-only, 0600) and serves each connection on the accept thread, one at
// a time: every line read goes to the handler, whose answer is written
// back as one line. Stop() (or the destructor) ends the thread and removes
// the file.
class LineServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  static Result<std::unique_ptr<LineServer>> Start(std::filesystem::path path, Handler handler,
                                                   size_t max_line = 1 << 20);
  ~LineServer();
  void Stop();
  const std::filesystem::path& path() const { return path_; }

 private:
  LineServer() = default;
  void Loop();
  std::filesystem::path path_;
  Handler handler_;
  size_t max_line_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace mq::webview
