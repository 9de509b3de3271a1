/*
 * Runs private Dovecot and MariaDB servers for tests as child processes, each with its own
 * temporary folder and ports. The constructors choose the folder and ports, and start() spawns the
 * server and waits until it can be reached. stop() ends the process but leaves folder and ports
 * alone, so a later start() brings back the same server with its data; the destructors stop first
 * and then delete the folder. A positive pid_ marks a started server, and both ways of ending one
 * set it to -1. A failed start is reported as a test failure and returns false.
 */
#include "support/owned_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/services.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that servers
// inherit the environment, PATH included.
extern char** environ;

namespace mq::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named (not anonymous): this file is compiled in one unit with the other
// support sources.
namespace owned_detail {

fs::path make_dir(const char* prefix) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (;;) {
    std::ostringstream name;
    name << prefix << std::hex << gen();
    fs::path p = fs::temp_directory_path() / name.str();
    std::error_code ec;
    // True comes back only for a folder made by this very call. If another process already has the
    // name, the loop draws a new one, so two tests cannot share a folder.
    if (fs::create_directory(p, ec)) {
      ::chmod(p.c_str(), 0755);  // servers drop to other users and must see inside
      return p;
    }
  }
}

// Whether a connection to the port gets the IMAP greeting ("* OK") within
// `limit`: a loaded machine may accept long before the server can answer.
bool greets(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The greeting may arrive in pieces, so bytes are gathered up to the first newline. Polling in
    // steps of 100 ms lets the loop notice the end of the limit on a silent connection.
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The peer closed or the read failed, so nothing more will come; what has arrived is judged
      // below.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got.starts_with("* OK");
}

// Connects and closes again without sending a byte. Success shows that something listens there,
// not that it can answer, which is why Dovecot's start also uses greets().
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// Polls until the port accepts connections, the process died, or `limit` passed.
bool wait_port(int port, pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (port_open(port)) return true;
    int status = 0;
    // WNOHANG returns at once: 0 while the child lives, its pid once it has ended. A server that
    // dies early is thus noticed without using up the limit.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts argv[0] (found on PATH) with stdout and stderr into `log`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries these actions out in order, so descriptor 1 must be the log before 2 is
  // copied from it. O_APPEND keeps earlier output when a server is started again.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which outlive the call. The cast is needed because
  // the interface takes char* without const.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The call returns an error number rather than setting errno, and any failure becomes pid -1 for
  // the callers.
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void terminate(pid_t& pid) {
  // The guard matters: kill() with 0 or -1 would signal the process group or every process it may
  // reach. Setting pid to -1 at the end makes a second call harmless.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Polled instead of blocking, so a server that ignores SIGTERM is killed after 30 s. The wait
  // after SIGKILL collects the child, which would otherwise stay a zombie.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

// The processes below `pid` (children first found, then theirs), from
// /proc/<pid>/task/*/children.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    // The kernel lists children per thread, so each task folder is read. With the error code, a
    // process that has vanished meanwhile gives an empty listing instead of an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t c;
      while (in >> c) {
        out.push_back(c);
        todo.push_back(c);
      }
    }
  }
  return out;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in brackets and may itself hold blanks or brackets, so the last one is
  // searched. In "7 (imap) Z 1" it is at index 7 and the state letter at 9.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Kills `pid` and everything it started at once (no orderly shutdown: a
// server that vanishes mid-answer), and waits until all of it is gone.
void kill_tree(pid_t& pid) {
  if (pid <= 0) return;
  // Collected before the first kill, because children of a dead process get a new parent and could
  // no longer be found from pid.
  auto below = descendants(pid);
  ::kill(pid, SIGKILL);
  for (pid_t c : below) ::kill(c, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now() + 10s;
  // waitpid() works for direct children only, so the processes further down are watched through
  // /proc. They share one limit of 10 s.
  for (pid_t c : below)
    while (!gone(c) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  pid = -1;
}

// Results are ignored: without the right to change owners the files simply keep theirs. Below the
// root, lchown changes a link itself and not the file it leads to.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  (void)::chown(root.c_str(), uid, gid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), uid, gid);
  }
}

}  // namespace owned_detail

using namespace owned_detail;

// Ports handed out by bind(0) come from the kernel's ephemeral range, the same
// range outgoing connections take their local ports from. A server that is
// stopped and started again on its port (the lost-server tests) could then
// find the port taken by some other test's client socket. Ports are picked
// from outside that range instead, at a random place, and checked free.
int free_port() {
  // These bounds stand in when the kernel's range cannot be read or makes no sense.
  int lo = 32768, hi = 60999;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (range >> a >> b && a > 0 && b >= a) lo = a, hi = b;
  }
  // With 32768 to 60999 the choice is 10000 to 32767. If the range began at 1024, fewer than 2000
  // ports would lie below it, so 61000 to 65535 is taken. If it reached up to 65535 as well, the
  // third line applies.
  int first = 10000, last = lo - 1;
  if (last - first < 2000) first = hi + 1, last = 65535;
  if (last - first < 2000) first = 1024, last = 65535;  // no room outside: anywhere
  // The process id is mixed into the seed so that test processes running side by side go different
  // ways. Being static, the generator continues its sequence from call to call.
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = pick(gen);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  // 0 tells the caller that 500 attempts found no port.
  return 0;
}

// ---- Dovecot ----

OwnedDovecot::OwnedDovecot(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  dir_ = make_dir("mq-dovecot-");
  imap_port_ = free_port();
  imaps_port_ = free_port();
  lmtp_port_ = free_port();
  fs::create_directories(dir_ / "dovecot" / "run");
  fs::create_directories(dir_ / "dovecot" / "state");
  fs::create_directories(dir_ / "tls");
  // A Maildir consists of these three folders.
  fs::create_directories(maildir() / "new");
  fs::create_directories(maildir() / "cur");
  fs::create_directories(maildir() / "tmp");
  auto cert = required_env("MQ_TEST_SERVER_CERT");
  auto key = required_env("MQ_TEST_SERVER_KEY");
  if (cert && key) {
    fs::copy_file(*cert, dir_ / "tls" / "server.pem");
    fs::copy_file(*key, dir_ / "tls" / "server.key");
    ::chmod((dir_ / "tls" / "server.key").c_str(), 0644);
  }
  const std::string name = user_.substr(0, user_.find('@'));
  {
    std::ofstream users(dir_ / "users");
    users << name << ":{PLAIN}" << password_ << "\n";
  }
  ::chmod((dir_ / "users").c_str(), 0644);
  std::string conf = read_file(MQ_DOVECOT_CONF_IN);
  auto replace_all = [&conf](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a value that contains its own mark cannot
    // cause an endless loop.
    for (size_t at = conf.find(from); at != std::string::npos; at = conf.find(from, at + to.size()))
      conf.replace(at, from.size(), to);
  };
  replace_all("@DIR@", dir_.string());
  replace_all("@NAME@", "dovecot");
  replace_all("@IMAP_PORT@", std::to_string(imap_port_));
  replace_all("@IMAPS_PORT@", std::to_string(imaps_port_));
  replace_all("@LMTP_PORT@", std::to_string(lmtp_port_));
  replace_all("@EXTRA@", "");
  std::ofstream(dir_ / "dovecot" / "dovecot.conf") << conf;
  // Comes last because chown_tree() reaches only what exists at that moment.
  own_mail();
}

OwnedDovecot::~OwnedDovecot() {
  // The server has to be gone before its folder is deleted, or it could still write there. The
  // error code keeps the destructor from throwing.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path OwnedDovecot::maildir() const {
  return dir_ / "mail" / user_.substr(0, user_.find('@')) / "Maildir";
}

void OwnedDovecot::own_mail() const { chown_tree(dir_ / "mail", 65534, 65534); }

bool OwnedDovecot::start() {
  if (pid_ > 0) return true;
  // A restart on the same ports can meet a port still held for a moment (a
  // closing connection); Dovecot then exits at once, and is tried again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // -F keeps Dovecot in the foreground, so pid_ stays the server itself and can be waited for
    // and killed.
    pid_ = spawn({"dovecot", "-F", "-c", (dir_ / "dovecot" / "dovecot.conf").string()}, dir_ / "dovecot" / "stdout.log");
    if (pid_ > 0 && wait_port(imap_port_, pid_, 15s) && greets(imap_port_, 30s)) return true;
    // The log decides whether another try makes sense: a port in use may come free, while a bad
    // configuration would fail again.
    const bool busy = read_file(dir_ / "dovecot" / "stdout.log").find("Address already in use") != std::string::npos;
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    terminate(pid_);
    // Emptied so that the message from this round is not found again in the next one.
    std::ofstream(dir_ / "dovecot" / "stdout.log", std::ios::trunc);
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << "own Dovecot did not start:\n"
                << read_file(dir_ / "dovecot" / "stdout.log") << read_file(dir_ / "dovecot" / "dovecot.log");
  terminate(pid_);
  return false;
}

// Dovecot works through processes of its own, so the whole tree is killed, not just pid_.
void OwnedDovecot::stop() { kill_tree(pid_); }

// ---- MariaDB ----

OwnedMariaDb::OwnedMariaDb() {
  dir_ = make_dir("mq-mariadb-");
  port_ = free_port();
}

OwnedMariaDb::~OwnedMariaDb() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool OwnedMariaDb::start() {
  if (pid_ > 0) return true;
  const fs::path data = dir_ / "data";
  const fs::path sock = dir_ / "mariadb.sock";
  // Creating the database files is left to the first start; later starts skip it and find the
  // earlier data.
  if (!installed_) {
    // The command goes through a shell, hence the quotes and the redirection. Root is identified
    // by its socket connection, so the set-up below can log in without a password.
    const std::string install = "mariadb-install-db --no-defaults --datadir='" + data.string() +
                                "' --user=root --auth-root-authentication-method=socket --skip-test-db > '" +
                                (dir_ / "install.log").string() + "' 2>&1";
    if (std::system(install.c_str()) != 0) {
      ADD_FAILURE() << "mariadb-install-db failed:\n" << read_file(dir_ / "install.log");
      return false;
    }
  }
  pid_ = spawn({"mariadbd", "--no-defaults", "--datadir=" + data.string(), "--socket=" + sock.string(),
                "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--user=root",
                "--pid-file=" + (dir_ / "mariadb.pid").string(), "--log-error=" + (dir_ / "mariadb.err").string(),
                "--skip-name-resolve", "--innodb-flush-log-at-trx-commit=0", "--innodb-buffer-pool-size=32M",
                "--max-allowed-packet=64M"},
               dir_ / "mariadbd.out");
  if (pid_ <= 0 || !wait_port(port_, pid_, 30s)) {
    ADD_FAILURE() << "own MariaDB did not start:\n" << read_file(dir_ / "mariadb.err");
    terminate(pid_);
    return false;
  }
  // The SQL needs a running server, so this half of the set-up waits until the port is open.
  if (!installed_) {
    // The stream closes with the statement, so the file is complete before the client reads it.
    std::ofstream(dir_ / "setup.sql") << "CREATE DATABASE " << database()
                                      << " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
                                      << "CREATE USER '" << user() << "'@'%' IDENTIFIED BY '" << password() << "';\n"
                                      << "GRANT ALL PRIVILEGES ON " << database() << ".* TO '" << user() << "'@'%';\n"
                                      << "FLUSH PRIVILEGES;\n";
    const std::string setup = "mariadb --no-defaults -S '" + sock.string() + "' -uroot < '" +
                              (dir_ / "setup.sql").string() + "' > '" + (dir_ / "setup.log").string() + "' 2>&1";
    if (std::system(setup.c_str()) != 0) {
      ADD_FAILURE() << "own MariaDB set-up failed:\n" << read_file(dir_ / "setup.log");
      return false;
    }
    // Set after both halves have succeeded, so a failed attempt is not taken for a finished one.
    installed_ = true;
  }
  return true;
}

// An orderly end, unlike Dovecot's: with the log flush at commit turned off, a sudden kill could
// lose the latest commits that a restart is expected to find.
void OwnedMariaDb::stop() { terminate(pid_); }

}  // namespace mq::test
