// MIME parsing and the body fetch:
//   BM_FetchBody5MB     FetchMessageBody of a 5 MB message (HTML body, two
//                       inline images, three file attachments) from the test
//                       Dovecot into a fresh SQLite file; the stored parts are
//                       removed between iterations so each one stores them;
//                       the connection comes from the connection cache after
//                       the first iteration, as for a user reading mail
//   BM_FetchBodyTwice   two FetchMessageBody calls in a row from a cold
//                       connection cache: counters first_ms (with connect and
//                       LOGIN) and second_ms (on the kept connection)
//   BM_FetchRaw5MB      the same source fetched alone (DumpMessageRaw)
//   BM_Parse5MB         parseEmailBody of that source alone
//   BM_ParseNewsletter  parseEmailBody of a 200 KB HTML newsletter
//                       (multipart/alternative, quoted-printable UTF-8)
//
// Needs the test services (scripts/test-services.sh start, then source the
// env file). The first run appends the message to the INBOX of the bench
// account (MQ_TEST_IMAP_MIMEBENCH_USER); later runs reuse it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "db/db.h"
#include "db/schema.h"
#include "mail/store.h"
#include "sync/body.h"
#include "sync/conn_cache.h"
#include "sync/mime.h"
#include "sync/sync.h"

namespace {

// An empty value counts as unset. Nothing in the benchmarks catches the exception, so a missing
// setting ends the run.
std::string get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string(name) + " is not set: start the test services");
  return v;
}

mq::config::Config imap_config() {
  mq::config::Config cfg;
  cfg.IMAPHost = get("MQ_TEST_IMAP_HOST");
  cfg.IMAPPort = std::stoi(get("MQ_TEST_IMAP_PORT"));
  cfg.IMAPTLS = false;
  return cfg;
}

// The same seed gives the same bytes in every process, so big_message() can be rebuilt at will and
// still match the copy appended to the INBOX by an earlier run.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Base64 in lines of 76 characters.
std::string b64_lines(const std::string& bytes) {
  std::string flat = mq::crypto::base64_encode(bytes), out;
  // substr clamps at the end, so the last line may be short: 100,000 bytes encode to 133,336
  // characters, which is 1,754 full lines and one of 32.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Nests multipart/related (the HTML and its images) inside multipart/mixed (that group, then the
// attachments). Base64 and line ends bring each 1,200,000-byte attachment to about 1.64 MB, so
// three of them and the images make about 5.2 MB.
std::string big_message() {
  std::string html = "<html><body>";
  for (int i = 0; i < 400; ++i) html += "<p>Paragraph " + std::to_string(i) + " <img src=\"cid:img1\"></p>\r\n";
  html += "</body></html>";
  std::string m =
      "From: Bench <bench@example.org>\r\nTo: mimebench@example.test\r\nSubject: five megabytes\r\n"
      "Message-ID: <mimebench-5mb@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
      html + "\r\n";
  // The loop index is also the seed: 1 and 2 here, 11 to 13 for the attachments below, so no two
  // payloads are equal.
  for (int i = 1; i <= 2; ++i)
    m += "--rel\r\nContent-Type: image/png\r\nContent-ID: <img" + std::to_string(i) +
         ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64_lines(random_bytes(100'000, i));
  // The inner multipart must be closed before the next outer delimiter. b64_lines() ends in CRLF,
  // which puts each delimiter at the start of a line.
  m += "--rel--\r\n";
  for (int i = 1; i <= 3; ++i)
    m += "--outer\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"file" +
         std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64_lines(random_bytes(1'200'000, 10 + i));
  return m + "--outer--\r\n";
}

// Prepares both ends of a fetch: the message on the server and the database rows that point to it.
// The pool it installs is process-wide, so only one Fixture may be alive at a time.
struct Fixture {
  std::string user = get("MQ_TEST_IMAP_MIMEBENCH_USER"), pass = get("MQ_TEST_IMAP_MIMEBENCH_PASS");
  std::filesystem::path dir;
  int64_t id = 0;

  Fixture() {
    auto c = mq::sync::connectIMAP(user, pass, imap_config());
    if (!c) throw std::runtime_error(c.error().message());
    auto st = (*c)->status("INBOX");
    if (!st) throw std::runtime_error(st.error().message());
    // A missing count is treated as an empty mailbox. Appending only then keeps repeated runs from
    // piling up copies, which the check below would reject.
    if (st->messages.value_or(0) == 0) {
      if (auto s = (*c)->append("INBOX", big_message(), {}, std::nullopt); !s)
        throw std::runtime_error(s.error().message());
    }
    auto sel = (*c)->examine("INBOX");
    if (!sel || sel->exists != 1) throw std::runtime_error("bench INBOX should hold one message");
    (void)(*c)->logout();

    // The process id keeps parallel runs apart. Removing the directory first drops any database
    // left under the same name, so the inserts below start from empty tables.
    dir = std::filesystem::temp_directory_path() / ("mq-mime-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mq::config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = (dir / "bench.db").string();
    if (auto s = mq::db::Connect(cfg); !s) throw std::runtime_error(s.error().message());
    auto pool = mq::db::current();
    if (auto r = pool->exec("INSERT INTO users (email, display_name) VALUES (?, ?)", {user, user}); !r)
      throw std::runtime_error(r.error().message());
    // Message-ID and subject repeat those written by big_message(). The size is a round 5 << 20 =
    // 5,242,880, not the exact length of the source.
    auto m = mq::mail::InsertMessage(user, "<mimebench-5mb@example.org>", "", "", "five megabytes",
                                     "bench@example.org", "Bench", "[]", "[]", "", std::nullopt, 5 << 20, std::nullopt);
    if (!m) throw std::runtime_error(m.error().message());
    id = *m;
    // The fetch functions receive only the database id; this row ties it to UID 1 in INBOX.
    if (auto r = pool->exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid) VALUES (?, ?, 'INBOX', 1)",
                            {user, id});
        !r)
      throw std::runtime_error(r.error().message());
  }
  // Uninstalls the pool and closes it before deleting the directory that holds its database file.
  ~Fixture() {
    if (auto p = mq::db::install(nullptr)) p->close();
    std::filesystem::remove_all(dir);
  }
  // Leaves the message and its mailbox row in place so that the next fetch still finds them.
  // Deleting attachments by address is enough because the database holds a single message.
  void clear_parts() {
    auto pool = mq::db::current();
    (void)pool->exec("DELETE FROM message_inline_images WHERE message_id = ?", {id});
    (void)pool->exec("DELETE FROM attachments WHERE email = ?", {user});
  }
};

void BM_FetchBody5MB(benchmark::State& state) {
  Fixture fx;
  mq::log::Capture quiet;
  for (auto _ : state) {
    state.PauseTiming();
    fx.clear_parts();
    state.ResumeTiming();
    auto r = mq::sync::FetchMessageBody(fx.user, fx.pass, imap_config(), fx.id);
    if (!r || r->HTML.empty()) state.SkipWithError(r ? "empty HTML" : r.error().message().c_str());
  }
  // Builds the source again just for its length; the loop has ended, so this is not timed.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(big_message().size()));
}

void BM_FetchBodyTwice(benchmark::State& state) {
  Fixture fx;
  mq::log::Capture quiet;
  double first = 0, second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, every iteration after the first would start on a kept connection and first_ms
    // would lose its connect and LOGIN.
    mq::sync::DropConnections(fx.user);
    fx.clear_parts();
    state.ResumeTiming();
    // The benchmark timer only gives the sum of both calls, so each is also measured by its own
    // pair of clock readings.
    auto t0 = std::chrono::steady_clock::now();
    auto r1 = mq::sync::FetchMessageBody(fx.user, fx.pass, imap_config(), fx.id);
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    // Makes the second call store the parts again, so that the two times differ by the connection
    // and not by skipped inserts.
    fx.clear_parts();
    state.ResumeTiming();
    auto t2 = std::chrono::steady_clock::now();
    auto r2 = mq::sync::FetchMessageBody(fx.user, fx.pass, imap_config(), fx.id);
    auto t3 = std::chrono::steady_clock::now();
    // If the first call succeeded, the failure must be the second's, so error() is read from a
    // result that holds one.
    if (!r1 || !r2) state.SkipWithError((r1 ? r2 : r1).error().message().c_str());
    first += std::chrono::duration<double, std::milli>(t1 - t0).count();
    second += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  // At least 1, so that a run without iterations does not divide by zero.
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["first_ms"] = first / n;
  state.counters["second_ms"] = second / n;
}

// The same source fetched alone (connect, EXAMINE, UID FETCH, LOGOUT): the
// share of the IMAP round trip in BM_FetchBody5MB.
void BM_FetchRaw5MB(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) {
    auto r = mq::sync::DumpMessageRaw(fx.user, fx.pass, imap_config(), fx.id);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

// Parse alone of the 5 MB source.
void BM_Parse5MB(benchmark::State& state) {
  const std::string raw = big_message();
  for (auto _ : state) {
    auto b = mq::sync::parseEmailBody(raw);
    benchmark::DoNotOptimize(b);
  }
}

std::string newsletter() {
  std::string html = "<!DOCTYPE html><html><head><style>td{padding:4px}</style></head><body><table>";
  // The size drives the loop, so the HTML has at least 200,000 bytes; BM_ParseNewsletter relies on
  // this as its lower limit.
  for (int i = 0; html.size() < 200'000; ++i)
    html += "<tr><td class=\"item\"><a href=\"https://news.example.org/a/" + std::to_string(i) +
            "?utm_source=newsletter\">Story " + std::to_string(i) +
            " – Grüße aus München, naïve café résumé</a></td><td>Lorem ipsum dolor sit amet, consectetur "
            "adipiscing elit.</td></tr>\n";
  html += "</table></body></html>\n";
  // Quoted-printable with soft line breaks, as mailing tools send it.
  std::string qp;
  size_t col = 0;
  // Unsigned, because bytes of UTF-8 letters would be negative in a signed char and fail the >=
  // 0x80 test.
  for (unsigned char c : html) {
    std::string piece;
    if (c == '\n') {
      qp += "\r\n";
      col = 0;
      continue;
    }
    // "ü" is the bytes C3 BC and becomes =C3=BC; a literal "=" becomes =3D.
    if (c == '=' || c >= 0x80) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "=%02X", c);
      piece = buf;
    } else {
      piece = std::string(1, static_cast<char>(c));
    }
    // Breaks before a piece that would not fit, so an escape is not split: at column 73, =C3 would
    // reach 76 and moves to the next line. With the closing "=" a line has at most 76 characters.
    // The two bytes of one letter may still land on different lines.
    if (col + piece.size() > 75) {
      qp += "=\r\n";
      col = 0;
    }
    qp += piece;
    col += piece.size();
  }
  return "From: News <news@example.org>\r\nTo: reader@example.test\r\nSubject: Weekly news\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"nl\"\r\n\r\n"
         "--nl\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nRead this newsletter in HTML.\r\n"
         "--nl\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         qp + "\r\n--nl--\r\n";
}

void BM_ParseNewsletter(benchmark::State& state) {
  const std::string raw = newsletter();
  for (auto _ : state) {
    auto b = mq::sync::parseEmailBody(raw);
    benchmark::DoNotOptimize(b);
    // Catches a parse that returns the short plain-text part or a truncated body, which would
    // otherwise look like a fast result.
    if (b.HTML.size() < 200'000) state.SkipWithError("HTML body missing");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}

// The fetches spend much of their time waiting for the server, which CPU time would not show, so
// they are measured by wall clock. The parse benchmarks below do no I/O and keep the default CPU
// time.
BENCHMARK(BM_FetchBodyTwice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchBody5MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchRaw5MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNewsletter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
