// Small wrappers over operating-system calls that have no portable standard
// form, so callers stay free of platform headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mq::os {

// The machine's host name; empty when the system gives none.
std::string hostname();

// Hints that [data, data + size) is about to be filled and is large: where
// the system supports it the range is backed by huge pages, so filling it
// takes far fewer page faults. Only whole pages inside the range are
// touched by the hint; contents and size are unchanged. Does nothing for
// small ranges or where there is no such hint.
void advise_large_buffer(void* data, size_t size);

// This process's id.
int64_t process_id();

// The file this process was started from, as the system names it now (on
// Linux the procfs link, so any name the program was started under leads to
// the same file). Errors: "self exe: <cause>".
Result<std::filesystem::path> self_exe();

// The path this process was started under, kept apart from self_exe(): when
// one program is installed under several names (links to one file), the
// name it was started by is what tells them apart, and the procfs link
// would name the file behind them all.
//
// note_started(argv[0]) records the start path; call it first thing in
// main, before anything changes the working folder. started_exe() answers
// resolve_started_exe() of that record (without one: of argv[0] as the
// system kept it, against the working folder of now), and self_exe() when
// that finds nothing.
void note_started(const char* argv0);
Result<std::filesystem::path> started_exe();

// `argv0` made absolute without following links: a name holding "/" is
// joined to `cwd` (normalised when that names the same file); a bare name
// is looked up in the ":"-separated `path_env` (an empty entry is `cwd`),
// the first regular file there that may be executed. Error when `argv0` is
// empty, names no regular file, or is found nowhere on the path, and when
// `cwd` is not absolute (the working folder was unknown).
Result<std::filesystem::path> resolve_started_exe(std::string_view argv0, const std::filesystem::path& cwd,
                                                  std::string_view path_env);

// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config when HOME is set ($APPDATA on Windows). Read at each
// call. Error when neither names a folder.
Result<std::filesystem::path> user_config_dir();

// The user's data folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share when HOME is set ($APPDATA on Windows). Read at each
// call. Error when neither names a folder.
Result<std::filesystem::path> user_data_dir();

// The process environment as "NAME=value" entries, in the system's order.
std::vector<std::string> environment();
// Sets (replaces) one variable of this process's environment. Not safe
// against threads reading the environment at the same moment.
Status set_env(const std::string& name, const std::string& value);

// Starts `exe` with `args` (not including the program name, which is `exe`)
// and exactly the environment `env` ("NAME=value" entries), detached: in a
// session of its own, standard streams connected to the null device, no
// descriptor of this process inherited except through close-on-exec
// omissions of the caller. The child outlives the caller; a background
// thread collects its exit so that no zombie remains. Returns the child's
// process id. Errors: the start failed (missing file, not executable).
Result<int64_t> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& env);

// Writes `data` to standard error; failures (a closed or broken stream)
// are ignored.
void write_stderr(std::string_view data);

// A file open for appending, shared by the threads and processes that
// write to it: each write() is one system write at the file's end, so lines
// written whole by several processes never mix. The descriptor is never one
// of the three standard ones (a process started with standard error closed
// does not get its log file as standard error) and is closed on exec.
// Thread-safe.
class AppendFile {
 public:
  // Opens `path` for appending, creating it with `mode` (POSIX permission
  // bits) when missing. Errors: "open <path>: <cause>".
  static Result<std::shared_ptr<AppendFile>> open(const std::filesystem::path& path, unsigned mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `data`; false when the system refused (disk full, I/O error).
  bool write(std::string_view data);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace mq::os
