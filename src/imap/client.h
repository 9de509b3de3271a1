// IMAP4rev1 client over libetpan: one Client per connection, used by one
// thread at a time (only Client::idle may be stopped from another thread).
//
// Connections are plain, STARTTLS or implicit TLS. TLS always verifies the
// server's chain against the system roots (OpenSSL's default paths, which
// honour SSL_CERT_FILE) or the explicit CA file of Options, and the host name,
// before any credential is sent; there is no way to skip the check.
//
// Mailbox names are UTF-8 in every argument and result; they go over the wire
// as modified UTF-7, and "INBOX" in any letter case is always "INBOX".
//
// Errors are mq::Error values. A server refusal carries the server's words,
// response code included ("login: NO [AUTHENTICATIONFAILED] Authentication
// failed."); a refused LOGIN has ErrorKind::Auth, a failed connection
// ErrorKind::Unavailable, a time-out ErrorKind::Timeout, any other refusal
// ("select X: NO ...") ErrorKind::Other. After a stream error
// (time-out, dropped connection, a limit exceeded) the connection is dead and
// every later call fails at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace mq::imap {

enum class Security {
  Plain,        // no TLS at all
  StartTLS,     // plain connect, then STARTTLS before anything else
  ImplicitTLS,  // TLS from the first byte
};

// What a server can make us hold. A response beyond a limit ends the
// connection with an error.
struct Limits {
  size_t max_literal = 64u << 20;     // bytes of one literal (a message source)
  size_t max_line = 8u << 20;         // bytes of one response line, literals excluded
  size_t max_responses = 2'000'000;   // untagged responses to one command
};

struct Options {
  std::string host;
  int port = 993;
  Security security = Security::ImplicitTLS;
  // Name the certificate must carry and the TLS SNI; empty means `host`.
  std::string tls_name;
  // PEM file of the only trusted roots; empty means the system roots.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait for the server's next bytes (and for a write) within a command.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Longest wait for the greeting (at most read_timeout): a server sends it
  // at once, so silence means a TLS port read as plain or a stuck server.
  std::chrono::milliseconds greeting_timeout{std::chrono::seconds(10)};
  Limits limits;
};

// One entry of a LIST response.
struct MailboxInfo {
  std::string name;                     // decoded UTF-8; "INBOX" normalised
  char delimiter = 0;                   // 0 when the server gives none (NIL)
  std::vector<std::string> attributes;  // as sent: "\\Noselect", "\\Sent", ...
  bool has_attribute(std::string_view a) const;  // ASCII case-insensitive
  bool selectable() const;  // no \Noselect (nor \NonExistent) attribute
};

// STATUS result; an item the server left out stays empty.
struct MailboxStatus {
  std::optional<uint32_t> messages;
  std::optional<uint32_t> recent;
  std::optional<uint32_t> uid_next;
  std::optional<uint32_t> uid_validity;
  std::optional<uint32_t> unseen;
};

// SELECT / EXAMINE result.
struct SelectInfo {
  uint32_t exists = 0;
  uint32_t recent = 0;
  uint32_t uid_next = 0;      // 0 when the server sent none
  uint32_t uid_validity = 0;  // 0 when the server sent none
  std::optional<uint32_t> first_unseen;
  bool read_only = false;
  std::vector<std::string> flags;  // normalised as Message::flags
};

struct Address {
  std::string name;     // display name, encoded words decoded
  std::string mailbox;  // local part
  std::string host;     // domain
  // mailbox "@" host (formed even when a part is empty).
  std::string address() const { return mailbox + "@" + host; }
};

struct Envelope {
  std::string date_text;     // the Date header as sent
  std::optional<Time> date;  // parsed date_text with its offset; empty when it does not parse
  std::string subject;       // encoded words decoded (the raw text where decoding fails)
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::string in_reply_to;
  std::string message_id;
};

// What a FETCH asks for. Bodies are always fetched with BODY.PEEK (no \Seen).
struct FetchItems {
  bool uid = true;
  bool flags = false;
  bool internal_date = false;
  bool size = false;      // RFC822.SIZE
  bool envelope = false;
  bool body = false;      // BODY.PEEK[]: the whole source
  bool header = false;    // BODY.PEEK[HEADER]: the header block

  // ENVELOPE FLAGS UID RFC822.SIZE INTERNALDATE
  static FetchItems headers() { return {true, true, true, true, true, false, false}; }
};

struct Message {
  uint32_t seq = 0;
  uint32_t uid = 0;  // 0 when not fetched
  // The six system flags of RFC 3501 in their RFC form (\Seen, \Answered,
  // \Flagged, \Deleted, \Draft, \Recent), every other flag lower-cased.
  std::vector<std::string> flags;
  std::optional<Time> internal_date;  // with the server's zone offset
  std::optional<uint32_t> size;
  std::optional<Envelope> envelope;
  std::optional<std::string> body;    // BODY[] bytes
  std::optional<std::string> header;  // BODY[HEADER] bytes

  bool has_flag(std::string_view f) const;  // ASCII case-insensitive
};

// Longest set text one command carries. Dovecot refuses a command argument
// above 64 KiB ("Too long argument"); with the command word, the tag and a
// mailbox name a command stays under 60,000 bytes.
inline constexpr size_t kMaxSetText = 58'000;

// A set of UIDs or sequence numbers: ranges, "*" written as 0 in `last`.
class NumSet {
 public:
  struct Range {
    uint32_t first;
    uint32_t last;  // 0 means "*"
  };
  NumSet() = default;
  // The numbers in ascending order, duplicates dropped, neighbours joined
  // into ranges ("3,1,2,9" is "1:3,9"). Numbers must be above 0; otherwise
  // an Invalid error.
  static Result<NumSet> of(const std::vector<uint32_t>& numbers);
  // first:last, first above 0; last 0 means "*".
  static NumSet range(uint32_t first, uint32_t last);
  // 1:*
  static NumSet all() { return range(1, 0); }
  // IMAP text "1,3:5,9:*"; numbers must be above 0.
  static Result<NumSet> parse(std::string_view text);

  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }
  std::string to_string() const;
  // The set cut, in order, into sets whose text is at most `max_text` bytes
  // (a single range is never cut); one set when it fits, none when empty.
  std::vector<NumSet> split(size_t max_text = kMaxSetText) const;

 private:
  std::vector<Range> ranges_;
};

// UID SEARCH criteria; several criteria in one search must all hold.
class Search {
 public:
  static Search all();
  static Search uids(NumSet set);
  // HEADER field value (substring match by the server); UTF-8 values are
  // sent with CHARSET UTF-8.
  static Search header(std::string field, std::string value);
  Search& and_(Search other);

  struct Key {
    enum class Type { All, Uid, Header } type;
    NumSet set;
    std::string field, value;
  };
  const std::vector<Key>& keys() const { return keys_; }

 private:
  std::vector<Key> keys_;
};

enum class StoreMode { Add, Remove, Replace };  // +FLAGS, -FLAGS, FLAGS

// Why a connection could not be opened or a command failed, finer than the
// error's kind, for telling a person what to fix ("nothing listens on that
// port" is not "the certificate names another host"). Decided where the
// failure happens, never from message text.
enum class Failure {
  None,
  HostNotFound,  // the host name does not resolve
  Unreachable,   // no route to the host, network down
  Refused,       // nothing listens on the port (connection refused)
  Timeout,       // no answer in time: connect, handshake, greeting or reply
  TLSHandshake,  // the TLS handshake failed (often: the port does not speak TLS)
  Certificate,   // the server's certificate was refused
  Closed,        // the server closed the connection or said BYE
  Protocol,      // the server's bytes could not be read as IMAP, or broke a limit
  Credentials,   // LOGIN refused
  Other,
};
// A short lower-case phrase for log lines ("connection refused", ...).
const char* describe(Failure f);
// The failure of a command on an open connection, from its error's kind:
// Auth is Credentials, Timeout is Timeout, Unavailable is Closed, Invalid is
// Protocol.
Failure failure_of_command(const Error& e);

struct FailureDetail {
  Failure failure = Failure::None;
  std::string stage;          // "connect", "tls", "greeting", "capability"
  std::string cert_subject;   // Certificate: subject of the refused certificate (RFC 2253)
  std::string verify_reason;  // Certificate: the verifier's reason
};

// How a call to Client::idle ended.
enum class IdleEnd {
  Update,   // the server reported a mailbox change (EXISTS, EXPUNGE, FETCH, ...)
  Stopped,  // the stop token was triggered
  Timeout,  // max_wait passed without news; IDLE was ended cleanly
};

class Client {
 public:
  // Connects, reads the greeting and, for TLS, verifies the certificate.
  // Errors (callers put their own context in front): "dial tcp host:port:
  // connection refused" and the like (Unavailable / Timeout), "tls: ..." for
  // a refused certificate or a failed handshake, "starttls: ...",
  // "greeting: ...", "server refused the connection: BYE ...".
  // On failure `detail` (when given) says what went wrong.
  static Result<std::unique_ptr<Client>> connect(const Options& options, FailureDetail* detail = nullptr);

  // Logs out (best effort, bounded by the read time-out) and closes.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // LOGIN. User name and password are sent so that no content can add a
  // command; one holding CR, LF or NUL is refused without being sent
  // (ErrorKind::Auth, "login failed: ..."). A refusal by the server gives
  // "login: <server words>" with ErrorKind::Auth.
  Status login(std::string_view user, std::string_view password);

  // LOGOUT; the connection is closed afterwards whatever the result. Safe to
  // call more than once (later calls do nothing).
  Status logout();

  // Capability as last announced by the server (refreshed after STARTTLS and
  // after LOGIN). Case-insensitive.
  bool has_capability(std::string_view name) const;

  // LIST reference pattern; entries in the server's order.
  Result<std::vector<MailboxInfo>> list(std::string_view reference, std::string_view pattern);
  // STATUS with MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN.
  Result<MailboxStatus> status(std::string_view mailbox);
  Result<SelectInfo> select(std::string_view mailbox);   // read-write
  Result<SelectInfo> examine(std::string_view mailbox);  // read-only
  Status create(std::string_view mailbox);
  Status remove(std::string_view mailbox);  // DELETE
  Status close();                           // CLOSE: also removes the \Deleted messages
  // Leaves the selected mailbox without removing anything: UNSELECT when the
  // server offers it, otherwise EXAMINE of the same mailbox and CLOSE (which
  // removes nothing from a read-only selection). Nothing selected: nothing sent.
  Status unselect();
  Status noop();
  Status expunge();
  // UID EXPUNGE (UIDPLUS): removes only the listed messages, and only those
  // that carry \Deleted. Without UIDPLUS an Invalid error, nothing sent.
  Status uid_expunge(const NumSet& uids);

  // UID SEARCH; UIDs in the server's order. A UID criterion with an empty
  // set finds nothing without asking; a UID set longer than kMaxSetText is
  // searched in parts, the results joined in part order. Header texts
  // holding CR, LF or NUL are refused (Invalid).
  Result<std::vector<uint32_t>> uid_search(const Search& criteria);

  // FETCH / UID FETCH. `on_message` is called once per message as its
  // response arrives, on the calling thread; the response is not held whole.
  // The handler must not call back into this Client. An empty set sends
  // nothing; UIDs that no longer exist are simply not reported. An item the
  // server leaves out stays empty in the Message.
  using MessageHandler = std::function<void(Message&&)>;
  Status fetch(const NumSet& sequence, const FetchItems& items, const MessageHandler& on_message);
  Status uid_fetch(const NumSet& uids, const FetchItems& items, const MessageHandler& on_message);

  // STORE / UID STORE with .SILENT: no FETCH responses are asked for. An
  // empty set sends nothing. Flags that are not atoms are refused (Invalid).
  // Sets longer than kMaxSetText go out in several commands (as do those of
  // uid_copy, uid_move and uid_expunge); a failure stops at that part, the
  // parts before it stay done.
  Status store(const NumSet& sequence, StoreMode mode, const std::vector<std::string>& flags);
  Status uid_store(const NumSet& uids, StoreMode mode, const std::vector<std::string>& flags);
  Status uid_copy(const NumSet& uids, std::string_view mailbox);  // empty set: nothing sent
  // UID MOVE when the server has MOVE; otherwise UID COPY, UID STORE
  // +FLAGS.SILENT (\Deleted), then UID EXPUNGE of the set when the server has
  // UIDPLUS, else EXPUNGE (which also removes other \Deleted messages).
  Status uid_move(const NumSet& uids, std::string_view mailbox);

  // APPEND with flags (checked as for store) and an optional internal date
  // (sent with its offset).
  Status append(std::string_view mailbox, std::string_view message,
                const std::vector<std::string>& flags, std::optional<Time> internal_date);

  // Waits in IDLE on the selected mailbox until the server reports a change,
  // `stop` is triggered (from any thread; noticed at once), or `max_wait`
  // passes; IDLE is always ended with DONE before returning, so callers
  // re-issue it by calling again (RFC 2177: before 29 minutes). Keep-alive
  // lines ("* OK Still here") are not news. On a server without IDLE it sends
  // NOOP every `poll_interval` instead, waiting through `noop_waits` (the
  // real sleeper when null; a stop ends a wait at once), and counts
  // `max_wait` as the sum of those waits.
  Result<IdleEnd> idle(std::stop_token stop, std::chrono::milliseconds max_wait,
                       std::chrono::milliseconds poll_interval = std::chrono::seconds(60),
                       Sleeper* noop_waits = nullptr);

  // EXISTS of the selected mailbox as last reported by the server.
  uint32_t exists() const;

 private:
  Client();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects and logs in: the connect error, or the login error after the
// connection was closed. The caller logs out (or lets the Client go).
Result<std::unique_ptr<Client>> connect_and_login(const Options& options, std::string_view user,
                                                  std::string_view password);

}  // namespace mq::imap
