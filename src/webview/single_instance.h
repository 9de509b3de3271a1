// One running process per single-instance id.
//
// The owner holds an exclusive flock on "<folder>/<id>.lock" for its life
// and listens on the Unix socket "<folder>/<id>.sock" beside it (a socket
// file, never an abstract name: another account could claim that first). A
// later process with the same id and folder connects, sends "activate",
// waits for "ok" and hands off. The kernel drops the lock when its owner
// dies, so a killed owner never blocks the next start; the stale socket
// file is replaced by the new owner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mq::webview {

class LineServer;

// The folder for the lock and socket: `preferred` when not empty (created
// 0700 when missing), else $XDG_RUNTIME_DIR when it names a folder of this
// user, else "mailquill-<uid>" in the temporary folder, created 0700. A
// folder that is a symbolic link, belongs to someone else or is open to
// group or others is refused (preferred included).
Result<std::filesystem::path> RuntimeFolder(const std::filesystem::path& preferred = {});

// 1 to 64 of A-Z a-z 0-9 . _ -, not starting with ".".
bool ValidInstanceId(std::string_view id);

class SingleInstance {
 public:
  enum class Outcome { Owner, HandedOff };

  // Takes the id or hands off to its owner. As owner, on_activate runs on
  // the socket's thread for every later "activate". Errors: a bad id or
  // folder, or an owner that holds the lock but does not answer within
  // two seconds.
  static Result<std::unique_ptr<SingleInstance>> Acquire(std::string_view id, const std::filesystem::path& folder,
                                                         std::function<void()> on_activate);
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }

 private:
  SingleInstance() = default;
  Outcome outcome_ = Outcome::Owner;
  int lock_fd_ = -1;
  std::unique_ptr<LineServer> server_;
};

}  // namespace mq::webview
