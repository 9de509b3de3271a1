// The byte stream under libetpan: the shared transport (TCP with optional
// verified TLS, read and write time-outs) and a light scan of everything the
// server sends that enforces the size limits and remembers the last response
// line for error messages.
#pragma once

#include <libetpan/libetpan.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "imap/client.h"
#include "net/transport.h"

namespace mq::imap::detail {

// Reads an ENVELOPE of a FETCH response byte by byte, from past its "(" to
// its ")", and tells whether it has the protocol's form: date, subject,
// six address lists and two message ids, each string NIL, quoted or a
// literal, each address list NIL or addresses of four strings. Blanks may
// stand where libetpan skips them. A literal's content is not fed: the
// line announcing it ends, and the envelope goes on after it.
class EnvelopeCheck {
 public:
  void start();
  bool active() const { return active_; }
  bool bad() const { return bad_; }
  // One byte of a line (not of a literal's content), tabs as blanks.
  void feed(char c);
  // The line ends: only a literal announced at its end lets the envelope
  // go on past it.
  void line_end();
  void reset() { *this = EnvelopeCheck(); }

 private:
  enum class Tok { None, Nil, Quoted, Escaped, Digits, Closed, CR };
  // A string token at `c`; true when it ended with `c`.
  bool string_char(char c);
  void string_done();
  void item_done();
  void fail() {
    bad_ = true;
    active_ = false;
  }
  bool active_ = false;
  bool bad_ = false;
  int item_ = 0;         // 0..9 the envelope's items, 10: its ")" comes
  bool need_blank_ = false;
  bool blank_seen_ = false;
  Tok tok_ = Tok::None;
  int tok_len_ = 0;      // letters of NIL, or digits of a literal's length
  int list_ = 0;         // address list: 0 none yet, 1 inside "(", in an address
  int addresses_ = 0;    // addresses of the current list
  int field_ = -1;       // 0..3 the address's strings, 4: its ")" comes; -1 none
};

// Incremental view of the server's byte stream (literals skipped).
class Scanner {
 public:
  explicit Scanner(Limits limits) : limits_(limits) {}
  // Feeds received bytes. Returns false (and sets error()) when a limit is
  // exceeded.
  bool feed(std::string_view bytes);
  // A new command goes out: response counting starts again.
  void begin_command() { responses_ = 0; }
  void clear_updates() { updates_ = false; }
  bool saw_update() const { return updates_; }
  size_t responses() const { return responses_; }
  // The last complete response line without CRLF, without leading blanks
  // and with each run of blanks and tabs as one space (at most 1000 bytes
  // kept).
  const std::string& last_line() const { return last_line_; }
  const std::string& error() const { return error_; }

 private:
  void end_line();
  void section_char(char c);
  Limits limits_;
  uint64_t literal_left_ = 0;
  bool continuation_ = false;  // the current line continues a response after a literal
  size_t line_len_ = 0;
  std::string head_;           // start of the current line, blanks collapsed
  bool head_cut_ = false;      // the current line is longer than head_ holds
  std::string tail_;           // end of the current line
  std::string last_line_;
  std::string error_;
  size_t responses_ = 0;
  bool updates_ = false;
  bool greeted_ = false;       // the greeting line has been seen
  bool fetch_ = false;         // the current response is a FETCH
  // Body sections ("BODY[...]") of the current line, read byte by byte.
  bool quoted_ = false;        // inside a quoted string
  bool escaped_ = false;       // after its backslash
  std::string recent_;         // the line's last bytes outside quoted strings, upper case
  size_t body_word_ = 0;       // 4: "BODY" just seen, 5: and blanks
  bool in_section_ = false;    // past "BODY[", before its "]"
  std::string section_;        // the section so far
  bool section_bad_ = false;   // a section of this line is not readable
  // Flag lists ("FLAGS (...)") of the current line, read byte by byte.
  size_t flags_word_ = 0;      // 5: "FLAGS" just seen, 6: and blanks
  bool in_flags_ = false;      // past "FLAGS (", before its ")"
  bool flags_bad_ = false;     // a flag list of this line holds a string or literal
  // ENVELOPE of a FETCH response (it may span literals), and body
  // structures, which the client never asks for.
  size_t envelope_word_ = 0;   // 8: "ENVELOPE" just seen, 9: and blanks
  EnvelopeCheck envelope_;
  bool structure_ = false;     // "BODYSTRUCTURE" or "BODY (" on this line
};

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // TCP connect with a deadline; the socket is non-blocking afterwards.
  // On failure `why` (when given) receives HostNotFound, Unreachable,
  // Refused or Timeout.
  static Result<std::unique_ptr<Stream>> connect(const std::string& host, int port,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds read_timeout,
                                                 Limits limits, Failure* why = nullptr);

  // TLS handshake on the connected socket; verifies the chain against
  // ca_file (or the default roots) and `name` (host name or IP literal).
  // On failure `why` (when given) receives Certificate (with the refused
  // certificate's subject and the verifier's reason), TLSHandshake, Timeout
  // or Other.
  Status start_tls(const std::string& name, const std::string& ca_file,
                   std::chrono::milliseconds timeout, FailureDetail* why = nullptr);

  // A libetpan low-level stream over this object. libetpan owns the result
  // and, through it, this Stream: it is deleted when libetpan frees the low
  // stream.
  static mailstream_low* into_low(std::unique_ptr<Stream> stream);

  int fd() const { return io_->fd(); }
  bool tls() const { return io_->tls(); }
  // Bytes already read (or decrypted) but not yet handed to libetpan.
  bool has_pending() const;
  // Bytes waiting in the socket (plain) — used to refuse data injected
  // before a TLS handshake.
  bool socket_readable() const;

  ssize_t read(void* buf, size_t count);

  // Reads the server's first line ahead of libetpan (which hands it out
  // again to libetpan's reads) and returns it without CRLF.
  Result<std::string> peek_greeting();
  ssize_t write(const void* buf, size_t count);

  Scanner& scanner() { return scanner_; }
  void set_read_timeout(std::chrono::milliseconds t) { io_->set_io_timeout(t); }
  std::chrono::milliseconds read_timeout() const { return io_->io_timeout(); }

  // The stream error that made the last read or write fail ("" when none).
  const Error& error() const { return io_->error(); }
  bool failed() const { return io_->failed(); }

 private:
  Stream(std::unique_ptr<net::Transport> io, Limits limits);
  // The transport's next bytes (never pending_), through the scanner.
  ssize_t read_transport(void* buf, size_t count);

  std::unique_ptr<net::Transport> io_;
  Scanner scanner_;
  std::string pending_;  // read ahead, not yet handed to libetpan
};

}  // namespace mq::imap::detail
