// Servers a test owns alone: for tests that stop and start their peer in the
// middle (a lost connection, a database outage). Stopping the shared test
// services instead would disturb every test running beside them.
//
// Each lives in a fresh folder under the temporary directory, listens on
// loopback on ports chosen at start, and is stopped by its own pid (and, for
// Dovecot, the pids of the processes it started); the destructor stops it
// and removes the folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace mq::test {

// Dovecot with one account, speaking plain IMAP (and TLS with the test
// services' server certificate, MQ_TEST_SERVER_CERT / MQ_TEST_SERVER_KEY).
class OwnedDovecot {
 public:
  // `user` is "name@domain"; the account's Maildir is maildir().
  OwnedDovecot(std::string user, std::string password);
  ~OwnedDovecot();
  OwnedDovecot(const OwnedDovecot&) = delete;
  OwnedDovecot& operator=(const OwnedDovecot&) = delete;

  // Starts the server and waits until its IMAP port greets; false (with a
  // failure recorded) when it did not come up.
  bool start();
  // Kills it with every process it started (connections end mid-answer, as
  // when the server machine goes away) and waits until they have ended.
  void stop();
  int port() const { return imap_port_; }
  // Messages written here before the first SELECT are the mailbox's INBOX
  // (as files in new/, owned by the mail user: call own_mail() after).
  std::filesystem::path maildir() const;
  // Hands the mail folder to the mail user (nobody).
  void own_mail() const;

 private:
  std::filesystem::path dir_;
  std::string user_, password_;
  int imap_port_ = 0, imaps_port_ = 0, lmtp_port_ = 0;
  pid_t pid_ = -1;
};

// A MariaDB server with one database "mq_owned" and a user that may use it.
class OwnedMariaDb {
 public:
  OwnedMariaDb();
  ~OwnedMariaDb();
  OwnedMariaDb(const OwnedMariaDb&) = delete;
  OwnedMariaDb& operator=(const OwnedMariaDb&) = delete;

  // First call: creates the data folder, the database and the user. Starts
  // the server and waits until it answers; false (with a failure recorded)
  // when it did not.
  bool start();
  void stop();
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string database() const { return "mq_owned"; }
  std::string user() const { return "mqowned"; }
  std::string password() const { return "mq-Owned-Pass5"; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  bool installed_ = false;
  pid_t pid_ = -1;
};

// A port that was free a moment ago on 127.0.0.1.
int free_port();

}  // namespace mq::test
