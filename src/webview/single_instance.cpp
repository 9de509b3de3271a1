/*
 * Lets the first process that starts with an id own it, and makes later ones notify that owner and
 * step back. Acquire checks the id, has RuntimeFolder choose a folder that CheckPrivateFolder
 * accepts, and then repeats two attempts: take the file lock, or send "activate" to the socket
 * next to it. The lock alone decides who owns the id; the socket only carries the message, so the
 * owner opens and removes it while holding the lock.
 */
#include "webview/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "webview/unix_socket.h"

namespace mq::webview {

namespace single_instance_detail {

// Uses lstat, not stat, so a symbolic link fails the S_ISDIR test instead of being followed. An
// existing folder gets past mkdir with EEXIST and is then judged like a new one: mode 0750 & 077
// leaves 050 and is refused, 0700 leaves 0.
Status CheckPrivateFolder(const std::filesystem::path& dir, bool create) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("runtime folder " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail("runtime folder " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("runtime folder " + dir.string() + " is not a folder", ErrorKind::Invalid);
  if (st.st_uid != ::getuid()) return fail("runtime folder " + dir.string() + " belongs to another user", ErrorKind::Invalid);
  if ((st.st_mode & 077) != 0) return fail("runtime folder " + dir.string() + " is open to other users", ErrorKind::Invalid);
  return ok();
}

}  // namespace single_instance_detail

Result<std::filesystem::path> RuntimeFolder(const std::filesystem::path& preferred) {
  using single_instance_detail::CheckPrivateFolder;
  if (!preferred.empty()) {
    if (auto st = CheckPrivateFolder(preferred, true); !st) return fail(st.error());
    return preferred;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    // A folder that fails the check is passed over without an error and the temporary folder is
    // tried, whereas a refused `preferred` ends the call above.
    if (CheckPrivateFolder(xdg, false)) return std::filesystem::path(xdg);
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto dir = tmp / ("mailquill-" + std::to_string(::getuid()));
  if (auto st = CheckPrivateFolder(dir, true); !st) return fail(st.error());
  return dir;
}

bool ValidInstanceId(std::string_view id) {
  // The id becomes a file name, so "/" is not among the accepted characters and "a/b" fails.
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id) {
    bool okc = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    if (!okc) return false;
  }
  return true;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(std::string_view id,
                                                                 const std::filesystem::path& folder,
                                                                 std::function<void()> on_activate) {
  if (!ValidInstanceId(id)) return fail("single instance: bad id \"" + std::string(id) + "\"", ErrorKind::Invalid);
  auto dir = RuntimeFolder(folder);
  if (!dir) return wrap(dir.error(), "single instance");
  auto lock_path = *dir / (std::string(id) + ".lock");
  auto sock_path = *dir / (std::string(id) + ".sock");

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return fail("single instance: " + lock_path.string() + ": " + std::strerror(errno));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      auto server = LineServer::Start(sock_path, [on_activate](const std::string& line) -> std::string {
        if (line != "activate") return "unknown";
        if (on_activate) on_activate();
        return "ok";
      }, 256);
      // On failure self goes out of scope, and its destructor closes lock_fd_, which frees the id.
      if (!server) return wrap(server.error(), "single instance");
      self->server_ = std::move(*server);
      self->outcome_ = Outcome::Owner;
      return self;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(std::string("single instance: flock: ") + std::strerror(errno));
    }
    // Someone holds the lock: tell it. Right after its start the socket may
    // not listen yet, and it may be on its way out: try again until the
    // deadline, taking the lock if it comes free.
    if (auto conn = LineSocket::Connect(sock_path)) {
      if ((*conn)->WriteLine("activate")) {
        auto reply = (*conn)->ReadLine(256, std::chrono::milliseconds(2000));
        if (reply && *reply == "ok") {
          ::close(self->lock_fd_);
          // Keeps the destructor from closing the same number again, which may by then belong to
          // another file.
          self->lock_fd_ = -1;
          self->outcome_ = Outcome::HandedOff;
          return self;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("single instance: \"" + std::string(id) + "\" is held by a process that does not answer",
                  ErrorKind::Unavailable);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::~SingleInstance() {
  // The server goes first, because its Stop() unlinks the socket file. With the lock released
  // earlier, a new owner could bind its own socket at that path and lose it to this unlink.
  server_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace mq::webview
