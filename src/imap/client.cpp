/*
 * Runs IMAP commands over one connection by driving a libetpan session. Client::connect() dials,
 * sets up TLS, inspects the greeting and hands its Stream to the session; the commands then call
 * libetpan, take over what it allocated and copy it into plain structs. They share Impl: the
 * session, the capability list, the selected mailbox and the closed flag. Failures go through
 * error_for(), which sets closed once the connection is beyond use, and usable() then refuses
 * further commands. Impl holds no lock, so calls on one Client must not overlap; idle() is
 * interrupted through its stop token.
 */
#include "imap/client.h"

#include <exception>

#include <libetpan/libetpan.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "imap/convert.h"
#include "imap/mailbox_name.h"
#include "imap/stream.h"

namespace mq::imap {

using detail::Stream;

// ---------------------------------------------------------------- small types

bool MailboxInfo::has_attribute(std::string_view a) const {
  return std::any_of(attributes.begin(), attributes.end(), [&](const std::string& x) { return text::equal_fold(x, a); });
}

// A list entry counts as selectable unless the server marks it otherwise, so a server that sends
// no attributes makes every name selectable here.
bool MailboxInfo::selectable() const { return !has_attribute("\\Noselect") && !has_attribute("\\NonExistent"); }

bool Message::has_flag(std::string_view f) const {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& x) { return text::equal_fold(x, f); });
}

// Sorting and dropping duplicates first lets a single pass join neighbours into ranges: 5, 3, 4,
// 4, 9 becomes 3:5,9. An empty list gives an empty set.
Result<NumSet> NumSet::of(const std::vector<uint32_t>& numbers) {
  std::vector<uint32_t> sorted(numbers);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  NumSet s;
  for (uint32_t n : sorted) {
    // 0 is the inner mark for "*", the highest number in the mailbox, so it must not enter as an
    // ordinary number. A single 0 fails the whole list.
    if (n == 0) return fail("0 is not a valid message number", ErrorKind::Invalid);
    // The + 1 cannot wrap into a match: a range that ends at 4294967295 has no larger number after
    // it in the sorted list.
    if (!s.ranges_.empty() && s.ranges_.back().last + 1 == n) {
      s.ranges_.back().last = n;
    } else {
      s.ranges_.push_back({n, n});
    }
  }
  return s;
}

// A last of 0 stands for "*", so range(5, 0) prints as 5:*. A first of 0 is raised to 1, because
// it would otherwise print as "*" too.
NumSet NumSet::range(uint32_t first, uint32_t last) {
  NumSet s;
  s.ranges_.push_back({first == 0 ? 1 : first, last});
  return s;
}

// Reads text such as 2,5:7,9:* range by range in the order written. Unlike of(), it neither sorts
// nor joins, so 3,4 stays two ranges. One bad part fails the whole text.
Result<NumSet> NumSet::parse(std::string_view text) {
  NumSet s;
  auto number = [](std::string_view t) -> std::optional<uint32_t> {
    if (t == "*") return 0u;
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; the check after the
    // loop then refuses values such as 4294967296.
    if (t.empty() || t.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v == 0 || v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  };
  for (const auto& part : text::split(text, ',')) {
    auto colon = part.find(':');
    // Without a colon, substr(0, npos) takes the whole part, and the one number serves as both
    // ends of the range.
    auto a = number(std::string_view(part).substr(0, colon));
    auto b = colon == std::string::npos ? a : number(std::string_view(part).substr(colon + 1));
    if (!a || !b) return fail("invalid message set " + text::quote(text), ErrorKind::Invalid);
    s.ranges_.push_back({*a, *b});
  }
  return s;
}

// The inverse of parse(): the ranges {3,5}, {9,9}, {12,0} print as 3:5,9,12:*. An empty set prints
// as empty text, which is no valid message set, so commands must handle it before they send.
std::string NumSet::to_string() const {
  std::string out;
  for (const auto& r : ranges_) {
    if (!out.empty()) out += ',';
    auto num = [](uint32_t n) { return n == 0 ? std::string("*") : std::to_string(n); };
    out += num(r.first);
    if (r.first != r.last) out += ":" + num(r.last);
  }
  return out;
}

// Cuts the set into several whose text fits max_text, so that one command line does not grow
// without bound. A range is never cut, so one that is longer than max_text by itself still gets a
// part of its own. An empty set gives no parts, and a loop over them sends nothing.
std::vector<NumSet> NumSet::split(size_t max_text) const {
  std::vector<NumSet> out;
  size_t used = 0;
  for (const auto& r : ranges_) {
    NumSet one;
    one.ranges_.push_back(r);
    size_t len = one.to_string().size();
    // used is the text length of the last part and the 1 is the comma. With max_text 10, 100:200
    // (7) and 9 (1) share a part of length 9; a following 12 would make it 12 and opens a new
    // part.
    if (out.empty() || used + 1 + len > max_text) {
      out.push_back(std::move(one));
      used = len;
    } else {
      out.back().ranges_.push_back(r);
      used += 1 + len;
    }
  }
  return out;
}

Search Search::all() {
  Search s;
  s.keys_.push_back({Key::Type::All, {}, {}, {}});
  return s;
}

Search Search::uids(NumSet set) {
  Search s;
  s.keys_.push_back({Key::Type::Uid, std::move(set), {}, {}});
  return s;
}

Search Search::header(std::string field, std::string value) {
  Search s;
  s.keys_.push_back({Key::Type::Header, {}, std::move(field), std::move(value)});
  return s;
}

// The keys of both searches end up side by side in one SEARCH command, which IMAP reads as AND.
// Returning this object allows chaining.
Search& Search::and_(Search other) {
  for (auto& k : other.keys_) keys_.push_back(std::move(k));
  return *this;
}

// ---------------------------------------------------------------- owners of libetpan objects

namespace {

// Deleter for libetpan's C objects. The free function is part of the type, so two objects with
// different free functions cannot be mixed up, even where both are a plain clist.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const {
    if (p != nullptr) F(p);
  }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Free<T, F>>;

using SetPtr = Owned<mailimap_set, mailimap_set_free>;
using FetchTypePtr = Owned<mailimap_fetch_type, mailimap_fetch_type_free>;
using FlagListPtr = Owned<mailimap_flag_list, mailimap_flag_list_free>;
using StoreAttPtr = Owned<mailimap_store_att_flags, mailimap_store_att_flags_free>;
using SearchKeyPtr = Owned<mailimap_search_key, mailimap_search_key_free>;
using StatusAttPtr = Owned<mailimap_status_att_list, mailimap_status_att_list_free>;
using StatusPtr = Owned<mailimap_mailbox_data_status, mailimap_mailbox_data_status_free>;
using DateTimePtr = Owned<mailimap_date_time, mailimap_date_time_free>;
using CapabilityPtr = Owned<mailimap_capability_data, mailimap_capability_data_free>;
using ListResultPtr = Owned<clist, mailimap_list_result_free>;
using FetchResultPtr = Owned<clist, mailimap_fetch_list_free>;
using SearchResultPtr = Owned<clist, mailimap_search_result_free>;
using SessionPtr = Owned<mailimap, mailimap_free>;

// The two extra codes are successes as well: they report whether the session is already
// authenticated. Comparing with MAILIMAP_NO_ERROR alone would turn them into failures.
bool succeeded(int r) {
  return r == MAILIMAP_NO_ERROR || r == MAILIMAP_NO_ERROR_AUTHENTICATED || r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// The signal setting holds for the whole process. It is made once, at the first connect, so a
// SIGPIPE handler the program installs after that is not overwritten by later connects.
void process_setup() {
  static std::once_flag once;
  // TLS writes go through write(2): a peer that went away must give an error,
  // not end the process.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would end before it.
bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Does nothing; fetch() needs some progress callback to be set, whatever it does.
void no_progress(size_t, size_t, void*) {}

// A descriptor that poll() can wait on, closed with its owner. fd is negative when the kernel gave
// none, which idle() checks before use.
struct EventFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---------------------------------------------------------------- Client

struct Client::Impl {
  Options options;
  SessionPtr session;
  Stream* stream = nullptr;  // owned by the session's mailstream
  std::vector<std::string> capabilities;
  // Goes from false to true only. Once set, usable() refuses every command and the destructor
  // sends no LOGOUT.
  bool closed = false;
  std::optional<std::string> selected;  // the mailbox of the last successful SELECT/EXAMINE

  // libetpan's mailimap_free logs out of a session whose stream is still
  // open, reading whatever the server left unread; a session closed after a
  // refused greeting or an unreadable response must not read again (a
  // malformed leftover crashed the parser there).
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // After logout() the stream pointer is already null and nothing is left to close here. Nulling
    // it also keeps mailimap_free, which runs when the session member is destroyed, from using a
    // closed stream.
    if (session && session->imap_stream != nullptr) {
      mailstream_close(session->imap_stream);
      session->imap_stream = nullptr;
    }
  }

  // "context: cause" for a failed libetpan call.
  Error error_for(int r, std::string_view what, ErrorKind refusal = ErrorKind::Other) {
    // The Stream's own error comes first because it holds the actual cause, with its kind;
    // libetpan's result code would only say that the stream failed.
    if (stream != nullptr && stream->failed()) {
      closed = true;
      return stream->error().wrap(what);
    }
    // After one of these results the position in the server's answers is unknown, and a later
    // command could take leftovers for its own answer. The connection is therefore given up, not
    // just the command.
    if (r == MAILIMAP_ERROR_STREAM || r == MAILIMAP_ERROR_PARSE || r == MAILIMAP_ERROR_MEMORY ||
        r == MAILIMAP_ERROR_FATAL) {
      closed = true;
      std::string cause = r == MAILIMAP_ERROR_PARSE ? "unreadable server response" : "connection lost";
      return Error(std::string(what) + ": " + cause, ErrorKind::Unavailable);
    }
    if (r == MAILIMAP_ERROR_BAD_STATE) return Error(std::string(what) + ": not allowed in this state");
    std::string words = server_words();
    // Only a NO takes the caller's refusal kind. Login passes Auth, so "NO bad password" becomes
    // an Auth error, while a BAD answer to the same command stays Other.
    ErrorKind kind = words.starts_with("NO") ? refusal : ErrorKind::Other;
    if (words.starts_with("BYE")) {
      closed = true;
      kind = ErrorKind::Unavailable;
    }
    return Error(std::string(what) + ": " + words, kind);
  }

  // The server's last response line without its tag: "NO [CODE] text".
  std::string server_words() const {
    // The scanner's line is preferred; libetpan's stored response serves only when the scanner has
    // none.
    std::string line = stream != nullptr ? stream->scanner().last_line() : "";
    if (line.empty() && session && session->imap_response != nullptr) line = session->imap_response;
    // Cuts off the first word, the tag: "A3 NO [TRYCREATE] no such mailbox" gives "NO [TRYCREATE]
    // no such mailbox", and "* BYE idle too long" gives "BYE idle too long". error_for() relies on
    // the status word coming first.
    auto sp = line.find(' ');
    std::string words = sp == std::string::npos ? line : line.substr(sp + 1);
    words = text::to_valid_utf8(words);
    if (words.empty()) words = "command failed";
    return words;
  }

  // The check that comes before a command touches the session. It sends nothing, so a connection
  // the server has dropped in silence still passes and fails in the command itself.
  Status usable(std::string_view what) const {
    if (closed || !session || session->imap_stream == nullptr) {
      return fail(std::string(what) + ": connection is closed", ErrorKind::Unavailable);
    }
    return ok();
  }

  // Turns a libetpan result into a Status. server_words() reads the last response, so this must
  // run before another command is sent.
  Status run(int r, std::string_view what, ErrorKind refusal = ErrorKind::Other) {
    if (succeeded(r)) return ok();
    return std::unexpected(error_for(r, what, refusal));
  }

  Status refresh_capabilities() {
    mailimap_capability_data* raw = nullptr;
    // libetpan answers CAPABILITY with a copy of the last capability list
    // it parsed, and reads a null pointer when the server never sent one
    // (a tagged OK without untagged CAPABILITY data): give it an empty list
    // to copy. libetpan owns it and replaces it when a list arrives.
    mailimap_connection_info* info = session->imap_connection_info;
    if (info != nullptr && info->imap_capability == nullptr) {
      clist* none = clist_new();
      if (none == nullptr) return fail("out of memory");
      info->imap_capability = mailimap_capability_data_new(none);
      if (info->imap_capability == nullptr) {
        clist_free(none);
        return fail("out of memory");
      }
    }
    int r = mailimap_capability(session.get(), &raw);
    CapabilityPtr caps(raw);
    if (!succeeded(r)) return std::unexpected(error_for(r, "capability"));
    // The old list is replaced only after the command succeeded; on failure the earlier
    // capabilities stay in place.
    capabilities.clear();
    if (caps && caps->cap_list != nullptr) {
      for (clistiter* it = clist_begin(caps->cap_list); it != nullptr; it = clist_next(it)) {
        auto* c = static_cast<struct mailimap_capability*>(clist_content(it));
        if (c->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && c->cap_data.cap_auth_type != nullptr) {
          // Login mechanisms share the list with the other names in their wire form, so
          // has_capability("AUTH=PLAIN") finds one.
          capabilities.push_back("AUTH=" + text::to_upper(c->cap_data.cap_auth_type));
        } else if (c->cap_type == MAILIMAP_CAPABILITY_NAME && c->cap_data.cap_name != nullptr) {
          capabilities.push_back(text::to_upper(c->cap_data.cap_name));
        }
      }
    }
    return ok();
  }

  // Shared by select() and examine(), which differ in the command sent. The answers come from
  // libetpan's selection record; if it has none, SelectInfo keeps its defaults.
  Result<SelectInfo> select(std::string_view mailbox, bool read_only) {
    const char* what = read_only ? "examine" : "select";
    if (auto u = usable(what); !u) return std::unexpected(u.error());
    std::string wire = encode_mailbox_name(mailbox);
    selected.reset();  // a failed SELECT leaves nothing selected (RFC 3501)
    int r = read_only ? mailimap_examine(session.get(), wire.c_str()) : mailimap_select(session.get(), wire.c_str());
    if (!succeeded(r)) return std::unexpected(error_for(r, fmt::format("{} {}", what, mailbox)));
    // Keeps the caller's spelling, not the wire form, because unselect() passes it through this
    // method again, which encodes it.
    selected = std::string(mailbox);
    SelectInfo info;
    const mailimap_selection_info* sel = session->imap_selection_info;
    if (sel != nullptr) {
      info.exists = sel->sel_exists;
      info.recent = sel->sel_recent;
      info.uid_next = sel->sel_uidnext;
      info.uid_validity = sel->sel_uidvalidity;
      // 0 means that the server named no unseen message; first_unseen then stays unset instead of
      // holding an invalid message number.
      if (sel->sel_first_unseen != 0) info.first_unseen = sel->sel_first_unseen;
      info.read_only = sel->sel_perm == MAILIMAP_MAILBOX_READONLY;
      if (sel->sel_flags != nullptr && sel->sel_flags->fl_list != nullptr) {
        for (clistiter* it = clist_begin(sel->sel_flags->fl_list); it != nullptr; it = clist_next(it)) {
          std::string f = detail::flag_name(static_cast<mailimap_flag*>(clist_content(it)));
          if (!f.empty()) info.flags.push_back(std::move(f));
        }
      }
    }
    return info;
  }

  Status store(const NumSet& set, StoreMode mode, const std::vector<std::string>& flags, bool by_uid);
  Result<std::vector<uint32_t>> search(const std::vector<Search::Key>& keys);

  // Asks for the chosen items and passes each message to on_message while the answer is still
  // being read, so messages are not gathered in a list first. The handler runs in the middle of
  // the command and must not send another one on this client.
  Status fetch(const NumSet& set, const FetchItems& items, const MessageHandler& on_message, bool by_uid) {
    const char* what = by_uid ? "uid fetch" : "fetch";
    if (auto u = usable(what); !u) return u;
    // An empty set means no messages, and IMAP has no way to write it, so nothing is sent.
    if (set.empty()) return ok();
    SetPtr s(detail::make_set(set));
    FetchTypePtr ft(mailimap_fetch_type_new_fetch_att_list_empty());
    if (!s || !ft) return fail("out of memory");
    auto add = [&](mailimap_fetch_att* a) { return a != nullptr && mailimap_fetch_type_new_fetch_att_list_add(ft.get(), a) == 0; };
    bool good = true;
    // A UID FETCH asks for the UID even when items leaves it out, so the handler can tell which
    // message it was given.
    if (items.uid || by_uid) good &= add(mailimap_fetch_att_new_uid());
    if (items.flags) good &= add(mailimap_fetch_att_new_flags());
    if (items.internal_date) good &= add(mailimap_fetch_att_new_internaldate());
    if (items.size) good &= add(mailimap_fetch_att_new_rfc822_size());
    if (items.envelope) good &= add(mailimap_fetch_att_new_envelope());
    // The PEEK form leaves \Seen alone; a plain BODY[] fetch would mark each message as read. A
    // null section asks for the whole message.
    if (items.body) good &= add(mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    if (items.header) good &= add(mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
    if (!good) return fail("out of memory");

    // The handler runs inside libetpan's C frames: no exception may unwind
    // through them. The first one is kept, later messages are skipped, and
    // it is thrown again once libetpan has returned.
    struct Ctx {
      const MessageHandler* handler;
      std::exception_ptr failure;
    } ctx{&on_message, nullptr};
    auto deliver = [](mailimap_msg_att* att, void* c) noexcept {
      auto* ctx = static_cast<Ctx*>(c);
      if (ctx->failure) return;
      try {
        (*ctx->handler)(detail::convert_message(att));
      } catch (...) {
        ctx->failure = std::current_exception();
      }
    };
    // libetpan hands messages to the handler only while a progress
    // callback is set.
    mailimap_set_progress_callback(session.get(), no_progress, no_progress, nullptr);
    mailimap_set_msg_att_handler(session.get(), deliver, &ctx);
    clist* raw = nullptr;
    int r = by_uid ? mailimap_uid_fetch(session.get(), s.get(), ft.get(), &raw)
                   : mailimap_fetch(session.get(), s.get(), ft.get(), &raw);
    // On a NO or BAD answer libetpan frees the list itself but leaves the
    // pointer it handed back set: only a successful fetch's list is ours.
    FetchResultPtr result(r == MAILIMAP_NO_ERROR ? raw : nullptr);
    // ctx lives in this call's stack frame, so libetpan must forget it before the method returns
    // or throws; hence both callbacks are cleared ahead of the rethrow.
    mailimap_set_msg_att_handler(session.get(), nullptr, nullptr);
    mailimap_set_progress_callback(session.get(), nullptr, nullptr, nullptr);
    if (ctx.failure) std::rethrow_exception(ctx.failure);
    return run(r, what);
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

// Logs out only when the connection still works. Otherwise the Impl destructor closes the stream
// without a word to the server.
Client::~Client() {
  if (impl_ && !impl_->closed && impl_->session && impl_->session->imap_stream != nullptr) {
    if (impl_->stream != nullptr) {
      // A silent server must not hold up destruction for the full read timeout: 60 s is cut to 5 s
      // for the LOGOUT, while a timeout of 2 s stays 2 s.
      impl_->stream->set_read_timeout(std::min(impl_->stream->read_timeout(), std::chrono::milliseconds(5000)));
    }
    (void)logout();
  }
}

const char* describe(Failure f) {
  switch (f) {
    case Failure::None: return "no failure";
    case Failure::HostNotFound: return "host not found";
    case Failure::Unreachable: return "server unreachable";
    case Failure::Refused: return "connection refused";
    case Failure::Timeout: return "time-out";
    case Failure::TLSHandshake: return "TLS handshake failed";
    case Failure::Certificate: return "certificate refused";
    case Failure::Closed: return "connection closed by the server";
    case Failure::Protocol: return "unreadable server answer";
    case Failure::Credentials: return "wrong credentials";
    case Failure::Other: break;
  }
  return "other failure";
}

// Maps an error kind to the failure a user is told of. Auth always reads as wrong credentials
// here, which connect() corrects for its own stages.
Failure failure_of_command(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Auth: return Failure::Credentials;
    case ErrorKind::Timeout: return Failure::Timeout;
    case ErrorKind::Unavailable: return Failure::Closed;
    case ErrorKind::Invalid: return Failure::Protocol;
    default: return Failure::Other;
  }
}

// Builds a client step by step: TCP, TLS if implicit, greeting, libetpan session, STARTTLS if
// chosen, capabilities. The client is returned only when all steps succeeded. The order matters
// for TLS: capabilities are asked for last, so under STARTTLS the list comes from the protected
// connection.
Result<std::unique_ptr<Client>> Client::connect(const Options& options, FailureDetail* detail) {
  FailureDetail ignored;
  // Gives the code below one record to fill whether or not the caller asked for it, so no step has
  // to test detail for null.
  FailureDetail& why = detail != nullptr ? *detail : ignored;
  why = FailureDetail{};
  // Any failure below a stage sets: a command-like failure by its kind.
  auto failed = [&why](const char* stage, const Error& e) {
    why.stage = stage;
    why.failure = failure_of_command(e);
    // No user name or password has been sent at these stages, so an Auth error here cannot mean
    // wrong credentials.
    if (why.failure == Failure::Credentials) why.failure = Failure::Other;
    return std::unexpected(e);
  };
  process_setup();
  std::unique_ptr<Client> client(new Client());
  Impl& im = *client->impl_;
  im.options = options;
  // The TLS name may differ from the host that is dialled, for instance when host is a bare IP
  // address.
  const std::string& name = options.tls_name.empty() ? options.host : options.tls_name;

  Failure dial = Failure::None;
  auto tcp = Stream::connect(options.host, options.port, options.connect_timeout, options.read_timeout,
                             options.limits, &dial);
  if (!tcp) {
    why.stage = "connect";
    why.failure = dial;
    return std::unexpected(tcp.error());
  }
  if (options.security == Security::ImplicitTLS) {
    if (auto t = (*tcp)->start_tls(name, options.ca_file, options.connect_timeout, &why); !t) {
      return std::unexpected(t.error());
    }
  }
  Stream* stream = tcp->get();
  // A server that turns us away says so in its greeting (libetpan would
  // lose the parsed greeting on this path).
  stream->set_read_timeout(std::min(options.greeting_timeout, options.read_timeout));
  auto greeting = stream->peek_greeting();
  stream->set_read_timeout(options.read_timeout);
  if (!greeting) return failed("greeting", greeting.error().wrap("greeting"));
  // libetpan reads " *  bye" and "*\tBYE" as a BYE too (it skips blanks and
  // tabs before the star and each word, and does not check case).
  std::string_view words = *greeting;
  auto skip_blanks = [&words] {
    while (words.starts_with(' ') || words.starts_with('\t')) words.remove_prefix(1);
  };
  skip_blanks();
  if (words.starts_with('*')) words.remove_prefix(1);
  skip_blanks();
  // BYE must stand as a whole word: "* BYE" and "* BYE busy" match, "* BYEBYE" does not. words now
  // starts at BYE, and this rest goes into the error text.
  if (words.size() >= 3 && text::equal_fold(words.substr(0, 3), "BYE") &&
      (words.size() == 3 || words[3] == ' ' || words[3] == '\t')) {
    why.stage = "greeting";
    why.failure = Failure::Closed;
    return fail("server refused the connection: " + text::to_valid_utf8(words), ErrorKind::Unavailable);
  }
  // Ownership moves outward: Stream into low, low into ms, ms into the session. On a failure in
  // between, the outermost owner reached so far is released, and the Stream goes with it. The raw
  // stream pointer stays valid for as long as that owner lives.
  mailstream_low* low = Stream::into_low(std::move(*tcp));
  if (low == nullptr) return fail("out of memory");
  mailstream* ms = mailstream_new(low, 8192);
  if (ms == nullptr) {
    mailstream_low_free(low);
    return fail("out of memory");
  }
  im.session.reset(mailimap_new(0, nullptr));
  if (!im.session) {
    mailstream_close(ms);
    return fail("out of memory");
  }
  im.stream = stream;
  int r = mailimap_connect(im.session.get(), ms);
  if (!succeeded(r)) {
    Error e = im.error_for(r, "greeting");
    if (im.session->imap_stream == nullptr) im.stream = nullptr;
    im.closed = true;
    return failed("greeting", e);
  }
  if (options.security == Security::StartTLS) {
    r = mailimap_starttls(im.session.get());
    if (!succeeded(r)) {
      // libetpan refuses a STARTTLS answer followed by more bytes.
      Error e = im.session->imap_stream->read_buffer_len > 0
                    ? Error("starttls: server sent data before the TLS handshake", ErrorKind::Invalid)
                    : im.error_for(r, "starttls");
      im.closed = true;
      return failed("starttls", e);
    }
    // Anything the server sent after its STARTTLS answer came before the
    // handshake, in the clear: refuse it rather than read it as protected.
    if (im.session->imap_stream->read_buffer_len > 0 || stream->has_pending() || stream->socket_readable()) {
      im.closed = true;
      return failed("starttls", Error("starttls: server sent data before the TLS handshake", ErrorKind::Invalid));
    }
    // TLS starts inside the Stream that the session already uses, so the session, its mailstream
    // and im.stream all stay as they are.
    if (auto t = stream->start_tls(name, options.ca_file, options.connect_timeout, &why); !t) {
      im.closed = true;
      return std::unexpected(t.error());
    }
  }
  if (auto c = im.refresh_capabilities(); !c) return failed("capability", c.error());
  return client;
}

// Sends LOGIN and then reads the capabilities again, since servers often offer more once the user
// is known. An error can therefore also come from that second step, after the login itself was
// accepted.
Status Client::login(std::string_view user, std::string_view password) {
  if (auto u = impl_->usable("login"); !u) return u;
  // LOGIN sends both values within a command line, where a line break would end the command early,
  // and a NUL would cut the C strings made below. The check comes before anything is sent.
  if (has_line_break_or_nul(user) || has_line_break_or_nul(password)) {
    return fail("login failed: the user name or password holds a line break or NUL, which LOGIN cannot carry",
                ErrorKind::Auth);
  }
  // The views need not end in a NUL, which libetpan's C interface requires, so both are copied.
  std::string u(user), p(password);
  int r = mailimap_login(impl_->session.get(), u.c_str(), p.c_str());
  // Wipes this copy of the password as soon as the command is done, on success and failure alike.
  // A plain memset just before the string's end of life could be optimised away.
  OPENSSL_cleanse(p.data(), p.size());
  if (auto s = impl_->run(r, "login", ErrorKind::Auth); !s) return s;
  return impl_->refresh_capabilities();
}

// May be called repeatedly: on a closed connection it sends nothing and succeeds. Whatever the
// server answers, the client is closed afterwards and cannot be used again; the Status only tells
// how the LOGOUT itself went.
Status Client::logout() {
  Impl& im = *impl_;
  if (im.closed || !im.session || im.session->imap_stream == nullptr) {
    im.closed = true;
    return ok();
  }
  int r = mailimap_logout(im.session.get());
  // On its failure paths (a connection the server dropped) libetpan closes
  // the stream itself, and with it our Stream.
  if (im.session->imap_stream == nullptr) im.stream = nullptr;
  Status s = im.run(r, "logout");
  im.closed = true;
  if (im.session->imap_stream != nullptr) {
    mailstream_close(im.session->imap_stream);
    im.session->imap_stream = nullptr;
  }
  im.stream = nullptr;
  return s;
}

// Looks in the list read at connect and renewed at login; it sends no command.
bool Client::has_capability(std::string_view name) const {
  return std::any_of(impl_->capabilities.begin(), impl_->capabilities.end(),
                     [&](const std::string& c) { return text::equal_fold(c, name); });
}

// Returns the mailboxes that match pattern below reference, with names decoded and made valid
// UTF-8. Attributes arrive from libetpan in several forms (a single flag, a known flag, free text)
// and are all turned into names with a leading backslash.
Result<std::vector<MailboxInfo>> Client::list(std::string_view reference, std::string_view pattern) {
  if (auto u = impl_->usable("list"); !u) return std::unexpected(u.error());
  std::string ref = reference.empty() ? "" : encode_mailbox_name(reference);
  std::string pat = encode_mailbox_name(pattern);
  clist* raw = nullptr;
  int r = mailimap_list(impl_->session.get(), ref.c_str(), pat.c_str(), &raw);
  ListResultPtr result(raw);
  if (!succeeded(r)) return std::unexpected(impl_->error_for(r, "list"));
  std::vector<MailboxInfo> out;
  // No list after a successful command means that nothing matched, which is an empty result and
  // not an error.
  if (!result) return out;
  for (clistiter* it = clist_begin(result.get()); it != nullptr; it = clist_next(it)) {
    auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
    MailboxInfo info;
    info.name = mb->mb_name != nullptr ? normalize_inbox(decode_mailbox_name(mb->mb_name)) : "";
    info.name = text::to_valid_utf8(info.name);
    info.delimiter = mb->mb_delimiter;
    if (const mailimap_mbx_list_flags* fl = mb->mb_flag; fl != nullptr) {
      if (fl->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
        switch (fl->mbf_sflag) {
          case MAILIMAP_MBX_LIST_SFLAG_MARKED: info.attributes.push_back("\\Marked"); break;
          case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: info.attributes.push_back("\\Noselect"); break;
          case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: info.attributes.push_back("\\Unmarked"); break;
          default: break;
        }
      }
      if (fl->mbf_oflags != nullptr) {
        for (clistiter* o = clist_begin(fl->mbf_oflags); o != nullptr; o = clist_next(o)) {
          auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(o));
          if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) {
            info.attributes.push_back("\\Noinferiors");
          } else if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && of->of_flag_ext != nullptr) {
            std::string a = of->of_flag_ext;
            // has_attribute() callers ask with the backslash, as selectable() does for
            // \NonExistent. A flag handed over as HasChildren is stored as \HasChildren so that
            // such lookups find it.
            if (!a.starts_with("\\")) a.insert(0, "\\");
            info.attributes.push_back(std::move(a));
          }
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Asks for five counters of a mailbox without selecting it. The answer is read item by item, so a
// counter the server leaves out keeps its default in MailboxStatus.
Result<MailboxStatus> Client::status(std::string_view mailbox) {
  if (auto u = impl_->usable("status"); !u) return std::unexpected(u.error());
  StatusAttPtr atts(mailimap_status_att_list_new_empty());
  if (!atts) return fail("out of memory");
  for (int a : {MAILIMAP_STATUS_ATT_MESSAGES, MAILIMAP_STATUS_ATT_RECENT, MAILIMAP_STATUS_ATT_UIDNEXT,
                MAILIMAP_STATUS_ATT_UIDVALIDITY, MAILIMAP_STATUS_ATT_UNSEEN}) {
    if (mailimap_status_att_list_add(atts.get(), a) != 0) return fail("out of memory");
  }
  std::string wire = encode_mailbox_name(mailbox);
  mailimap_mailbox_data_status* raw = nullptr;
  int r = mailimap_status(impl_->session.get(), wire.c_str(), atts.get(), &raw);
  StatusPtr st(raw);
  if (!succeeded(r)) return std::unexpected(impl_->error_for(r, fmt::format("status {}", mailbox)));
  MailboxStatus out;
  if (st && st->st_info_list != nullptr) {
    for (clistiter* it = clist_begin(st->st_info_list); it != nullptr; it = clist_next(it)) {
      auto* info = static_cast<mailimap_status_info*>(clist_content(it));
      switch (info->st_att) {
        case MAILIMAP_STATUS_ATT_MESSAGES: out.messages = info->st_value; break;
        case MAILIMAP_STATUS_ATT_RECENT: out.recent = info->st_value; break;
        case MAILIMAP_STATUS_ATT_UIDNEXT: out.uid_next = info->st_value; break;
        case MAILIMAP_STATUS_ATT_UIDVALIDITY: out.uid_validity = info->st_value; break;
        case MAILIMAP_STATUS_ATT_UNSEEN: out.unseen = info->st_value; break;
        default: break;
      }
    }
  }
  return out;
}

Result<SelectInfo> Client::select(std::string_view mailbox) { return impl_->select(mailbox, false); }
Result<SelectInfo> Client::examine(std::string_view mailbox) { return impl_->select(mailbox, true); }

Status Client::create(std::string_view mailbox) {
  if (auto u = impl_->usable("create"); !u) return u;
  std::string wire = encode_mailbox_name(mailbox);
  return impl_->run(mailimap_create(impl_->session.get(), wire.c_str()), fmt::format("create {}", mailbox));
}

Status Client::remove(std::string_view mailbox) {
  if (auto u = impl_->usable("delete"); !u) return u;
  std::string wire = encode_mailbox_name(mailbox);
  return impl_->run(mailimap_delete(impl_->session.get(), wire.c_str()), fmt::format("delete {}", mailbox));
}

// CLOSE also removes the messages flagged \Deleted when the mailbox was opened by select();
// unselect() leaves it without removing them.
Status Client::close() {
  if (auto u = impl_->usable("close"); !u) return u;
  impl_->selected.reset();
  return impl_->run(mailimap_close(impl_->session.get()), "close");
}

Status Client::unselect() {
  Impl& im = *impl_;
  if (auto u = im.usable("unselect"); !u) return u;
  // With no mailbox selected there is nothing to leave, and the server would refuse the command in
  // that state.
  if (!im.selected) return ok();
  if (!has_capability("UNSELECT")) {
    // A read-only selection of the same mailbox, then CLOSE: RFC 3501 has
    // CLOSE remove nothing from a mailbox selected by EXAMINE.
    std::string mailbox = *im.selected;
    // mailbox has to be a copy: the select step resets im.selected first, which would destroy the
    // text that a view of it refers to.
    if (auto e = examine(mailbox); !e) return wrap(e.error(), "unselect");
    return close();
  }
  im.selected.reset();
  int r = mailimap_custom_command(im.session.get(), "UNSELECT");
  if (!succeeded(r)) return std::unexpected(im.error_for(r, "unselect"));
  // As CLOSE leaves it: authenticated, without a selection.
  im.session->imap_state = MAILIMAP_STATE_AUTHENTICATED;
  // A custom command does not touch libetpan's selection record, so the old one is freed by hand.
  // exists() then reads 0 instead of the count of the mailbox just left.
  if (im.session->imap_selection_info != nullptr) {
    mailimap_selection_info_free(im.session->imap_selection_info);
    im.session->imap_selection_info = nullptr;
  }
  return ok();
}

// Changes nothing on the server but gives it an occasion to report new messages, which idle() uses
// when IDLE is not offered.
Status Client::noop() {
  if (auto u = impl_->usable("noop"); !u) return u;
  return impl_->run(mailimap_noop(impl_->session.get()), "noop");
}

// Removes every message flagged \Deleted in the selected mailbox, no matter which client set the
// flag. uid_expunge() limits the removal to given UIDs.
Status Client::expunge() {
  if (auto u = impl_->usable("expunge"); !u) return u;
  return impl_->run(mailimap_expunge(impl_->session.get()), "expunge");
}

// Removes those of the given messages that are flagged \Deleted; a UID without the flag is left
// alone. Without UIDPLUS it fails instead of falling back to the wider expunge().
Status Client::uid_expunge(const NumSet& uids) {
  if (auto u = impl_->usable("uid expunge"); !u) return u;
  if (uids.empty()) return ok();
  if (!has_capability("UIDPLUS")) return fail("uid expunge: the server does not offer UIDPLUS", ErrorKind::Invalid);
  // Each part is a command of its own, so when one fails, the removals of the parts before it
  // stand.
  for (const NumSet& part : uids.split()) {
    SetPtr s(detail::make_set(part));
    if (!s) return fail("out of memory");
    if (auto r = impl_->run(mailimap_uid_expunge(impl_->session.get(), s.get()), "uid expunge"); !r) return r;
  }
  return ok();
}

// Returns the UIDs that match all criteria. When a UID set is too long for one line, the search
// runs once per part with the other keys unchanged, and the results are joined: parts P1 and P2
// with a header key H give (P1 and H) followed by (P2 and H).
Result<std::vector<uint32_t>> Client::uid_search(const Search& criteria) {
  if (auto u = impl_->usable("uid search"); !u) return std::unexpected(u.error());
  // A UID set too long for one command is searched part by part.
  const auto& keys = criteria.keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].type != Search::Key::Type::Uid || keys[i].set.to_string().size() <= kMaxSetText) continue;
    std::vector<uint32_t> out;
    for (NumSet& part : keys[i].set.split()) {
      std::vector<Search::Key> one = keys;
      one[i].set = std::move(part);
      auto r = impl_->search(one);
      // One failed part fails the whole search; a partial result could pass for a complete one.
      if (!r) return r;
      out.insert(out.end(), r->begin(), r->end());
    }
    return out;
  }
  return impl_->search(keys);
}

// Translates the keys into a libetpan key tree and runs one UID SEARCH. It does not test the
// connection itself; uid_search() has done so.
Result<std::vector<uint32_t>> Client::Impl::search(const std::vector<Search::Key>& keys) {
  SearchKeyPtr key(mailimap_search_key_new_multiple_empty());
  if (!key) return fail("out of memory");
  bool utf8 = false;
  for (const auto& k : keys) {
    mailimap_search_key* one = nullptr;
    switch (k.type) {
      case Search::Key::Type::All: one = mailimap_search_key_new_all(); break;
      case Search::Key::Type::Uid: {
        // The keys are joined by AND, so an empty UID set can match nothing. The answer is known
        // without asking the server.
        if (k.set.empty()) return std::vector<uint32_t>{};
        mailimap_set* s = detail::make_set(k.set);
        if (s == nullptr) return fail("out of memory");
        one = mailimap_search_key_new_uid(s);
        if (one == nullptr) mailimap_set_free(s);
        break;
      }
      case Search::Key::Type::Header: {
        for (const std::string* v : {&k.field, &k.value}) {
          if (has_line_break_or_nul(*v)) return fail("uid search: line break in search text", ErrorKind::Invalid);
          // One byte outside ASCII in any header key is enough to declare the whole command as
          // UTF-8; pure ASCII searches go out without a CHARSET.
          if (std::any_of(v->begin(), v->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) utf8 = true;
        }
        // The key takes over both strings and releases them with itself, so they are malloc'ed
        // copies. If no key was made, they still belong to this method and are freed here.
        char* f = strdup(k.field.c_str());
        char* v = strdup(k.value.c_str());
        one = mailimap_search_key_new_header(f, v);
        if (one == nullptr) {
          free(f);
          free(v);
        }
        break;
      }
    }
    if (one == nullptr) return fail("out of memory");
    // A successful add passes ownership of the key to the list; after a failed one it is still
    // ours to free.
    if (mailimap_search_key_multiple_add(key.get(), one) != 0) {
      mailimap_search_key_free(one);
      return fail("out of memory");
    }
  }
  // SEARCH needs at least one key, so empty criteria are sent as ALL.
  if (keys.empty()) {
    mailimap_search_key* one = mailimap_search_key_new_all();
    if (one == nullptr || mailimap_search_key_multiple_add(key.get(), one) != 0) return fail("out of memory");
  }
  clist* raw = nullptr;
  int r = mailimap_uid_search(session.get(), utf8 ? "UTF-8" : nullptr, key.get(), &raw);
  SearchResultPtr result(raw);
  if (!succeeded(r)) return std::unexpected(error_for(r, "uid search"));
  std::vector<uint32_t> out;
  if (result) {
    for (clistiter* it = clist_begin(result.get()); it != nullptr; it = clist_next(it)) {
      out.push_back(*static_cast<uint32_t*>(clist_content(it)));
    }
  }
  return out;
}

Status Client::fetch(const NumSet& sequence, const FetchItems& items, const MessageHandler& on_message) {
  return impl_->fetch(sequence, items, on_message, false);
}

Status Client::uid_fetch(const NumSet& uids, const FetchItems& items, const MessageHandler& on_message) {
  return impl_->fetch(uids, items, on_message, true);
}

Status Client::store(const NumSet& sequence, StoreMode mode, const std::vector<std::string>& flags) {
  return impl_->store(sequence, mode, flags, false);
}

Status Client::uid_store(const NumSet& uids, StoreMode mode, const std::vector<std::string>& flags) {
  return impl_->store(uids, mode, flags, true);
}

// Serves store() and uid_store(). Flags are translated once and the same attribute is used for
// each part of the set. When a part fails, the changes made by earlier parts remain.
Status Client::Impl::store(const NumSet& set, StoreMode mode, const std::vector<std::string>& flags, bool by_uid) {
  const char* what = by_uid ? "uid store" : "store";
  if (auto u = usable(what); !u) return u;
  if (set.empty()) return ok();
  auto fl = detail::make_flag_list(flags);
  if (!fl) return wrap(fl.error(), what);
  FlagListPtr list(*fl);
  mailimap_store_att_flags* raw = nullptr;
  switch (mode) {
    // The silent forms ask the server not to send back the new flags of each message, which
    // nothing here would read.
    case StoreMode::Add: raw = mailimap_store_att_flags_new_add_flags_silent(list.get()); break;
    case StoreMode::Remove: raw = mailimap_store_att_flags_new_remove_flags_silent(list.get()); break;
    case StoreMode::Replace: raw = mailimap_store_att_flags_new_set_flags_silent(list.get()); break;
  }
  // Until the attribute exists, list still owns the flags, so this return frees them; releasing
  // earlier would leak them.
  if (raw == nullptr) return fail("out of memory");
  list.release();  // now owned by the store attribute
  StoreAttPtr att(raw);
  for (const NumSet& part : set.split()) {
    SetPtr s(detail::make_set(part));
    if (!s) return fail("out of memory");
    int r = by_uid ? mailimap_uid_store(session.get(), s.get(), att.get())
                   : mailimap_store(session.get(), s.get(), att.get());
    if (auto st = run(r, what); !st) return st;
  }
  return ok();
}

// An empty set splits into no parts, so the method succeeds without a command. With several parts,
// a failure leaves the messages of the earlier parts copied, and repeating the whole call would
// copy those again.
Status Client::uid_copy(const NumSet& uids, std::string_view mailbox) {
  if (auto u = impl_->usable("uid copy"); !u) return u;
  std::string wire = encode_mailbox_name(mailbox);
  for (const NumSet& part : uids.split()) {
    SetPtr s(detail::make_set(part));
    if (!s) return fail("out of memory");
    int r = mailimap_uid_copy(impl_->session.get(), s.get(), wire.c_str());
    if (auto st = impl_->run(r, fmt::format("uid copy to {}", mailbox)); !st) return st;
  }
  return ok();
}

// Uses MOVE where the server offers it. Elsewhere the move is made of three steps on the selected
// mailbox, which must be open for writing for the last two.
Status Client::uid_move(const NumSet& uids, std::string_view mailbox) {
  if (auto u = impl_->usable("uid move"); !u) return u;
  if (uids.empty()) return ok();
  if (has_capability("MOVE")) {
    std::string wire = encode_mailbox_name(mailbox);
    for (const NumSet& part : uids.split()) {
      SetPtr s(detail::make_set(part));
      if (!s) return fail("out of memory");
      int r = mailimap_uid_move(impl_->session.get(), s.get(), wire.c_str());
      if (auto st = impl_->run(r, fmt::format("uid move to {}", mailbox)); !st) return st;
    }
    return ok();
  }
  // The order protects the messages: nothing is flagged until every part has been copied. If a
  // later step fails, the messages exist in both mailboxes but are not lost.
  if (auto c = uid_copy(uids, mailbox); !c) return c;
  if (auto st = uid_store(uids, StoreMode::Add, {"\\Deleted"}); !st) return st;
  if (has_capability("UIDPLUS")) return uid_expunge(uids);
  return expunge();
}

// Stores message in the mailbox with the given flags. Without internal_date no date is sent, and
// the server sets the arrival time itself.
Status Client::append(std::string_view mailbox, std::string_view message, const std::vector<std::string>& flags,
                      std::optional<Time> internal_date) {
  if (auto u = impl_->usable("append"); !u) return u;
  auto fl = detail::make_flag_list(flags);
  if (!fl) return wrap(fl.error(), "append");
  FlagListPtr list(*fl);
  DateTimePtr date;
  if (internal_date) {
    using namespace std::chrono;
    // The date sent is wall-clock time with its zone, so the offset is added first: 23:30 UTC with
    // 19800 s becomes 05:00 on the next day. floor, unlike a cast, also rounds down before 1970,
    // which keeps the time of day from going negative.
    auto local = internal_date->utc + seconds(internal_date->offset_seconds);
    auto day = floor<days>(local);
    year_month_day ymd(day);
    hh_mm_ss hms(floor<seconds>(local - day));
    int off = internal_date->offset_seconds;
    // Writes the offset as the digits hhmm in one number: 19800 s gives 530 for +0530, and -12600
    // s gives -330 for -0330. Working on the absolute value keeps hours and minutes under one
    // common sign.
    int zone = (off < 0 ? -1 : 1) * ((std::abs(off) / 3600) * 100 + (std::abs(off) % 3600) / 60);
    date.reset(mailimap_date_time_new(static_cast<int>(static_cast<unsigned>(ymd.day())),
                                      static_cast<int>(static_cast<unsigned>(ymd.month())), static_cast<int>(ymd.year()),
                                      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                      static_cast<int>(hms.seconds().count()), zone));
    if (!date) return fail("out of memory");
  }
  std::string wire = encode_mailbox_name(mailbox);
  int r = mailimap_append(impl_->session.get(), wire.c_str(), list.get(), date.get(), message.data(), message.size());
  return impl_->run(r, fmt::format("append to {}", mailbox));
}

// Waits until the server reports a change, stop is requested or max_wait has passed. It only says
// that something changed, not what; the caller has to ask. It blocks its thread, using IDLE where
// offered and repeated NOOPs otherwise.
Result<IdleEnd> Client::idle(std::stop_token stop, std::chrono::milliseconds max_wait,
                             std::chrono::milliseconds poll_interval, Sleeper* noop_waits) {
  using SteadyClock = std::chrono::steady_clock;
  Impl& im = *impl_;
  if (auto u = im.usable("idle"); !u) return std::unexpected(u.error());
  if (stop.stop_requested()) return IdleEnd::Stopped;

  if (!has_capability("IDLE")) {
    // Without IDLE: NOOP after every wait of the poll interval; its responses
    // carry the news.
    std::shared_ptr<Sleeper> real = noop_waits == nullptr ? real_sleeper() : nullptr;
    Sleeper& sleeper = noop_waits != nullptr ? *noop_waits : *real;
    // At least 1 ms, so that waited grows on every pass and the loop reaches max_wait even with a
    // poll interval of 0.
    const auto step = std::max(poll_interval, std::chrono::milliseconds(1));
    std::chrono::milliseconds waited{0};
    for (;;) {
      // The last wait is shortened to what remains: with an interval of 10 s and a max_wait of 25
      // s the waits are 10, 10 and 5 s. Each is followed by a NOOP, so news from the last wait is
      // still reported before Timeout.
      auto wait = std::min(step, std::max(max_wait - waited, std::chrono::milliseconds(0)));
      if (!sleeper.sleep_for(wait, stop) || stop.stop_requested()) return IdleEnd::Stopped;
      waited += wait;
      // Clearing just before the NOOP makes saw_update() speak of this answer and not of an
      // earlier command's.
      im.stream->scanner().clear_updates();
      if (auto n = noop(); !n) return wrap(n.error(), "idle");
      if (im.stream->scanner().saw_update()) return IdleEnd::Update;
      if (waited >= max_wait) return IdleEnd::Timeout;
    }
  }

  EventFd wake;
  if (wake.fd < 0) return fail("idle: cannot create event descriptor");
  // poll() cannot watch a stop token, so the request is turned into a readable descriptor. If stop
  // was requested already, the callback runs right here. It is declared after wake and thus
  // removed before the descriptor is closed.
  std::stop_callback on_stop(stop, [fd = wake.fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  auto deadline = SteadyClock::now() + max_wait;
  // Milliseconds left in the form poll() takes: 0 once the time has passed, since a negative value
  // would make it wait forever, and at most INT32_MAX to fit an int.
  auto left_ms = [&](SteadyClock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
  };

  for (;;) {
    // Cleared before IDLE is sent, not after, so that an update arriving together with the
    // server's go-ahead still counts.
    im.stream->scanner().clear_updates();
    int r = mailimap_idle(im.session.get());
    if (!succeeded(r)) return std::unexpected(im.error_for(r, "idle"));
    enum { Data, Stopped, Timeout } why = Timeout;
    for (;;) {
      // Bytes already read from the socket do not make it readable again, so poll() would sleep
      // although news is at hand. Both buffers are therefore checked before each wait.
      if (im.session->imap_stream->read_buffer_len > 0 || im.stream->has_pending()) {
        why = Data;
        break;
      }
      pollfd p[2] = {{im.stream->fd(), POLLIN, 0}, {wake.fd, POLLIN, 0}};
      int pr = ::poll(p, 2, left_ms(deadline));
      // A signal interrupted the wait. The next pass works out the time left anew, so signals do
      // not lengthen it.
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return fail(fmt::format("idle: {}", std::strerror(errno)), ErrorKind::Unavailable);
      // Tested before the socket, so a stop request wins when both are ready. The descriptor is
      // never read and stays readable.
      if (p[1].revents != 0) {
        why = Stopped;
        break;
      }
      // Any event counts, a hang-up or error included; the read in the DONE step below then meets
      // the failure and reports it.
      if (p[0].revents != 0) {
        why = Data;
        break;
      }
      if (pr == 0) {
        why = Timeout;
        break;
      }
    }
    // IDLE has to be ended before the server takes another command, so DONE is sent for a stop and
    // a time-out too. Its answer also pulls in the waiting lines, which is why saw_update() is
    // asked only afterwards.
    r = mailimap_idle_done(im.session.get());
    if (!succeeded(r)) return std::unexpected(im.error_for(r, "idle done"));
    if (why == Stopped) return IdleEnd::Stopped;
    if (im.stream->scanner().saw_update()) return IdleEnd::Update;
    // The deadline is set once before the outer loop, so a server that sends keep-alive lines
    // again and again cannot stretch the wait beyond max_wait.
    if (why == Timeout || SteadyClock::now() >= deadline) return IdleEnd::Timeout;
    // Only keep-alive lines: wait on.
  }
}

// Reads libetpan's record of the selected mailbox without a command. 0 means either an empty
// mailbox or none selected.
uint32_t Client::exists() const {
  const mailimap_selection_info* sel = impl_->session ? impl_->session->imap_selection_info : nullptr;
  return sel != nullptr ? sel->sel_exists : 0;
}

Result<std::unique_ptr<Client>> connect_and_login(const Options& options, std::string_view user,
                                                  std::string_view password) {
  auto client = Client::connect(options);
  if (!client) return client;
  // The LOGOUT result is dropped so that the caller sees why the login failed. If that failure
  // already closed the connection, logout() sends nothing.
  if (auto l = (*client)->login(user, password); !l) {
    (void)(*client)->logout();
    return std::unexpected(l.error());
  }
  return client;
}

}  // namespace mq::imap
