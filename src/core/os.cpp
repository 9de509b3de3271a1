/*
 * Wraps system calls for process identity, the program's own path, user folders, the environment,
 * child processes and raw file output. The program path is found in steps: note_started() resolves
 * argv[0] once and stores the outcome, started_exe() returns it or falls back to what the system
 * knows. That record is the state shared between calls and has no lock, so note_started() belongs
 * at startup, before other threads ask. Failures come back as results, empty values or false.
 */
#include "core/os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mq::os {

std::string hostname() {
  std::array<char, 256> buf{};
  // The last byte is kept out of the call and stays zero, so the text ends inside the buffer even
  // if the name was cut.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

void advise_large_buffer(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Any range of at least 4 MiB contains a whole aligned 2 MiB block, wherever it starts.
  if (size < 2 * kHuge) return;
  // Rounds the start up and the end down, so only whole blocks inside the buffer are advised. A 5
  // MiB buffer at address 3 MiB gives the range from 4 to 8 MiB. The result is ignored because
  // this is only a hint.
  auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

int64_t process_id() {
#ifdef _WIN32
  return static_cast<int64_t>(::_getpid());
#else
  return static_cast<int64_t>(::getpid());
#endif
}

Result<std::filesystem::path> self_exe() {
#if defined(__linux__)
  std::error_code ec;
  // The kernel's link names the file itself, so a program started through a symbolic link shows
  // the link's target here, whereas resolve_started_exe() keeps the name that was used.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("self exe: " + ec.message());
  return p;
#else
  return fail("self exe: not supported on this system");
#endif
}

namespace {

struct StartedRecord {
  // Tells "never noted" from "noted but not resolvable"; started_exe() treats the two differently.
  bool noted = false;
  Result<std::filesystem::path> path = fail("not noted");
};

StartedRecord& started_record() {
  static StartedRecord record;
  return record;
}

bool os_is_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool os_may_execute(const std::filesystem::path& p) {
#ifdef _WIN32
  return os_is_regular_file(p);
#else
  return os_is_regular_file(p) && ::access(p.c_str(), X_OK) == 0;
#endif
}

std::string os_working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // An empty string is no absolute path, so resolve_started_exe() turns this failure into an
  // error.
  return ec ? std::string() : cwd.string();
}

// The program search path; without PATH, the system's default one (as the
// exec family searches it).
const char* os_path_env() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/bin:/usr/bin";
}

// argv[0] as the system kept it for this process; empty when unknown.
std::string os_kept_argv0() {
#if defined(__linux__)
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return {};
  std::string out;
  // Arguments in this file are separated by zero bytes, so reading stops at the end of the first
  // one.
  for (int c = std::fgetc(f); c != EOF && c != '\0'; c = std::fgetc(f)) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
#else
  return {};
#endif
}

}  // namespace

// Follows the shell's rule: a name with a slash is taken relative to `cwd`, a bare name is
// searched for along `path_env`. The slash form only has to be a regular file, the searched form
// must also be executable. Taking folder and path as parameters keeps the result independent of
// the process's current state, apart from the files on disk.
Result<std::filesystem::path> resolve_started_exe(std::string_view argv0, const std::filesystem::path& cwd,
                                                  std::string_view path_env) {
  namespace fs = std::filesystem;
  if (argv0.empty()) return fail("started exe: no program name");
  if (!cwd.is_absolute()) return fail("started exe: no working folder");
  auto absolute_of = [&](const fs::path& p) { return p.is_absolute() ? p : cwd / p; };
  if (argv0.find('/') != std::string_view::npos
#ifdef _WIN32
      || argv0.find('\\') != std::string_view::npos
#endif
  ) {
    const fs::path raw = absolute_of(fs::path(argv0));
    if (!os_is_regular_file(raw)) return fail("started exe: " + raw.string() + " is not a file");
    // "a/../b" is only "b" when "a" is no link to another folder.
    const fs::path normal = raw.lexically_normal();
    std::error_code ec;
    // For cwd /srv/app and "./bin/x" the raw path /srv/app/./bin/x becomes /srv/app/bin/x,
    // provided both name the same file. If a link makes them differ, the raw path is kept.
    if (normal != raw && fs::equivalent(normal, raw, ec) && !ec) return normal;
    return raw;
  }
  size_t start = 0;
  // The <= lets an empty last entry count. With "/bin:" the first pass ends at 4 and sets start to
  // 5, the length; the second pass then sees an empty entry, which means the working folder.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    const std::string_view entry = path_env.substr(start, end - start);
    const fs::path folder = entry.empty() ? cwd : absolute_of(fs::path(entry));
    const fs::path candidate = (folder / fs::path(argv0)).lexically_normal();
    if (os_may_execute(candidate)) return candidate;
    start = end + 1;
  }
  return fail("started exe: " + std::string(argv0) + " not found on PATH");
}

// A relative argv[0] is resolved against the working folder at the time of this call, so call it
// before anything changes folder or PATH. A null argv[0] is stored as a failure.
void note_started(const char* argv0) {
  auto& record = started_record();
  record.noted = true;
  record.path = resolve_started_exe(argv0 != nullptr ? argv0 : "", os_working_folder(), os_path_env());
}

Result<std::filesystem::path> started_exe() {
  const auto& record = started_record();
  // Once noted, a failed resolution goes straight to self_exe(). The name kept by the system is
  // tried only when nothing was noted, and then against the present folder and PATH.
  if (record.noted) {
    if (record.path) return record.path;
  } else if (auto found = resolve_started_exe(os_kept_argv0(), os_working_folder(), os_path_env())) {
    return found;
  }
  return self_exe();
}

Result<std::filesystem::path> user_config_dir() {
#ifdef _WIN32
  const char* app = std::getenv("APPDATA");
  if (app && *app) return std::filesystem::path(app);
  return fail("%AppData% is not defined");
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored and HOME decides instead; user_data_dir() does the same.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
#endif
}

Result<std::filesystem::path> user_data_dir() {
#ifdef _WIN32
  const char* app = std::getenv("APPDATA");
  if (app && *app) return std::filesystem::path(app);
  return fail("%AppData% is not defined");
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share";
  return fail("neither $XDG_DATA_HOME nor $HOME are defined");
#endif
}

// Copies the "NAME=value" strings, so later set_env() calls do not show in the returned list. The
// form is the one spawn_detached() takes for its `env`.
std::vector<std::string> environment() {
  std::vector<std::string> out;
#ifdef _WIN32
  for (char** e = _environ; e && *e; ++e) out.emplace_back(*e);
#else
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
#endif
  return out;
}

Status set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  if (::_putenv_s(name.c_str(), value.c_str()) != 0) return fail("setenv " + name + ": failed");
#else
  // The final 1 makes an existing variable be overwritten.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail("setenv " + name + ": " + std::strerror(errno));
#endif
  return ok();
}

// Starts `exe` in its own session with standard streams on /dev/null and returns its pid. The path
// is used as given, without a PATH search, and `env` is the child's entire environment, not an
// addition to this one.
Result<int64_t> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
#ifdef _WIN32
  (void)exe;
  (void)args;
  (void)env;
  return fail("spawn: not supported on this system");
#else
  // Everything the child gets is built before the call.
  std::string path = exe.string();
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(path);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since growing the vector could move the
  // strings. Both stores must live until posix_spawn returns, and both pointer lists need the
  // closing null.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store(env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return fail(std::string("spawn: ") + std::strerror(e));
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(std::string("spawn: ") + std::strerror(e));
  }
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The new session cuts the child off from this process's terminal and its signals. The other two
  // flags make the mask and default set below take effect.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  ::posix_spawnattr_setflags(&attr, flags);
  // The child starts with no blocked signals and default actions for the
  // usual stop signals, whatever this process did with them.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  // The error is the return value, not errno, so `e` is what gets reported.
  int e = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e != 0) return fail(path + ": " + std::strerror(e));
  // Someone has to wait for the child or it would remain a zombie after exiting. This thread does
  // so and drops the exit status, so the returned pid may already be reaped when a short-lived
  // child has finished.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int64_t>(pid);
#endif
}

void write_stderr(std::string_view data) {
#ifdef _WIN32
  std::fwrite(data.data(), 1, data.size(), stderr);
  std::fflush(stderr);
#else
  // Writes straight to descriptor 2 without stdio buffering. Short writes continue with the
  // remainder, interrupted ones are retried, and any other failure silently drops the rest.
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
#endif
}

Result<std::shared_ptr<AppendFile>> AppendFile::open(const std::filesystem::path& path, unsigned mode) {
#ifdef _WIN32
  int fd = ::_open(path.string().c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
  (void)mode;
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
#else
  // `mode` matters only when the file is created, and the umask still applies. Close-on-exec keeps
  // the descriptor out of spawned programs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  // When a standard stream is closed, open() can hand out its number, and anything printed to that
  // stream would land in this file. The duplicate gets the lowest free number from 3 up.
  if (fd <= 2) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (high < 0) return fail("open " + path.string() + ": " + std::strerror(err));
    fd = high;
  }
#endif
  return std::shared_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() {
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
}

// False means the data did not all go out, though a first part may already be in the file. Empty
// data succeeds without a system call.
bool AppendFile::write(std::string_view data) {
  // One system write per call keeps the piece whole against other writers;
  // the rest of a short write (a full disk) follows as well as it can.
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::_write(fd_, data.data(), static_cast<unsigned>(data.size()));
#else
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace mq::os
