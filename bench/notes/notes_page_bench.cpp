// A signed-in GET /notes on SQLite: one account with 2,000 notes of about
// 2 KB, 10 note labels (each note carries one), 5 folders. The request goes
// through the session middleware (cookie check against the session table)
// and the notes page handler in process; the socket is left out. Beside it,
// the parts of the page: the note list alone, and the JSON of the page
// globals alone. Each case reports p50_ms, the median of its single calls;
// the target for the page is a p50 under 40 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "auth/auth.h"
#include "config/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "notes/folders.h"
#include "notes/handler.h"
#include "notes/notes.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace mq;

constexpr int kNotes = 2000;
constexpr int kLabels = 10;
constexpr int kFolders = 5;
// The same address is the users row, the owner of the seeded notes and the holder of the session,
// so the page request sees the whole seed.
const std::string kOwner = "bench@example.test";

// Whole 80-byte sentences are added until the size reaches 2,000, so a body ends between 2,000 and
// 2,079 bytes. Note 0 starts with 40 bytes and takes 25 sentences, which gives 2,040.
std::string body_of(int n) {
  std::string b = fmt::format("# Note {}\n\n- [ ] follow up\n- [x] agenda\n\n", n);
  while (b.size() < 2000) b += "Meeting notes: agenda items, decisions taken and the follow-ups for each owner. ";
  return b;
}

// The lambda in page holds a pointer to this object, so a Site must stay where it was built;
// site() keeps it in a static.
struct Site {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  config::Config cfg;
  std::string cookie;
  notes::NotesHandler notes;
  http::Handler page;

  Site() {
    // The random suffix gives each run its own directory, so it does not meet the database of
    // another run.
    dir = std::filesystem::temp_directory_path() / ("mq-notes-page-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    ::setenv("JWT_SECRET", "0123456789abcdef0123456789abcdef-bench", 1);
    ::setenv("SETUP_PATH", (dir / "setup.json").c_str(), 1);
    ::setenv("DBCONFIG_PATH", (dir / "dbconfig.json").c_str(), 1);
    cfg = *config::TryLoad();
    pool = *sqlitedb::Connect((dir / "bench.db").string());
    // The schema calls and the notes functions take no pool argument, so the pool must be
    // installed and the engine set before them.
    db::install(pool);
    db::set_engine("sqlite");
    log::set_sink([](std::string_view) {});
    db::ensureSQLiteSchema();
    db::ensureSQLiteColumns();
    // A partly filled database would give times for a smaller page, so a failed seed ends the
    // process.
    if (!fill()) std::abort();
    auto token = auth::IssueSession(kOwner, false, cfg);
    if (!token) std::abort();
    cookie = std::string(auth::kSessionCookie) + "=" + *token;
    page = auth::Auth([this](http::Request& req, http::Response& res) { notes.Page(req, res); }, cfg);
  }
  ~Site() {
    // The pool is closed and the global reference dropped before the directory with the database
    // file is removed.
    pool->close();
    db::install(nullptr);
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir);
  }

  // Returns false at the first failed insert. The folders come before the transaction because
  // CreateNoteFolder takes no Tx, and their ids are needed for the notes.
  bool fill() {
    if (!pool->exec("INSERT INTO users (email) VALUES (?)", {kOwner})) return false;
    std::vector<int64_t> folders;
    for (int i = 0; i < kFolders; ++i) {
      auto f = notes::CreateNoteFolder(kOwner, fmt::format("Folder {}", i), 0);
      if (!f) return false;
      folders.push_back(*f);
    }
    // One transaction holds all 6,010 inserts (10 labels, then three rows for each of 2,000
    // notes), so they commit once and not row by row.
    auto st = db::with_tx(*pool, [&](db::Tx& tx) -> Status {
      std::vector<int64_t> labels;
      for (int i = 0; i < kLabels; ++i) {
        auto r = tx.exec("INSERT INTO note_labels (email, name, slug, color) VALUES (?, ?, ?, ?)",
                         {kOwner, fmt::format("Label {}", i), fmt::format("label-{}", i), "#6366f1"});
        if (!r) return fail(r.error());
        labels.push_back(r->last_insert_id);
      }
      for (int i = 0; i < kNotes; ++i) {
        // Every third note goes into a folder, 667 in all: note 0 into folder 0, note 3 into
        // folder 3, note 6 into folder 1. The update times lie one minute apart, so no two notes
        // tie.
        auto r = tx.exec("INSERT INTO notes (email, title, body, folder_id, updated_at) VALUES (?, ?, ?, ?, ?)",
                         {kOwner, fmt::format("Note number {}", i), body_of(i),
                          i % 3 == 0 ? db::Value(folders[size_t(i) % folders.size()]) : db::Value(),
                          Time::from_unix(1700000000 + int64_t(i) * 60)});
        if (!r) return fail(r.error());
        const int64_t id = r->last_insert_id;
        if (auto v = tx.exec("INSERT INTO note_versions (note_id, title, body, session) VALUES (?, ?, ?, '')",
                             {id, fmt::format("Note number {}", i), body_of(i)});
            !v)
          return fail(v.error());
        // Note i takes label i % 10, so each label ends up on 200 notes.
        if (auto l = tx.exec("INSERT INTO note_label_map (note_id, label_id) VALUES (?, ?)",
                             {id, labels[size_t(i) % labels.size()]});
            !l)
          return fail(l.error());
      }
      return ok();
    });
    return bool(st);
  }
};

// Built on the first call and shared by the cases, which call it ahead of their timed loop to keep
// the seeding out of the numbers.
Site& site() {
  static Site s;
  return s;
}

// Hands the state to the call so that it can report an error. The samples are local, so each run
// of a case has its own median.
template <class Call>
void timed(benchmark::State& state, Call call) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    call(state);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even number of samples this is the upper of the two middle ones: index 2 of 4.
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_NotesPage(benchmark::State& state) {
  Site& s = site();
  size_t bytes = 0;
  timed(state, [&](benchmark::State& st) {
    http::Request req;
    req.set_method("GET");
    req.set_target("/notes");
    req.set_header("Host", "127.0.0.1:5174");
    req.set_header("Cookie", s.cookie);
    http::Response res;
    s.page(req, res);
    // Marks the run as failed, so the time of an error answer is not taken for that of the page.
    if (res.status() != 200) st.SkipWithError(("status " + std::to_string(res.status())).c_str());
    bytes = res.body().size();
  });
  state.counters["page_bytes"] = double(bytes);
}

void BM_NoteList(benchmark::State& state) {
  site();
  timed(state, [](benchmark::State&) { benchmark::DoNotOptimize(notes::GetNotes(kOwner, "", "")); });
}

void BM_NotesJSON(benchmark::State& state) {
  site();
  // Read once ahead of the loop, so only the conversion and the dump are timed.
  auto list = notes::GetNotes(kOwner, "", "");
  timed(state, [&](benchmark::State&) {
    json::Value a = json::Value::array();
    for (const auto& n : *list) {
      json::Value j;
      to_json(j, n);
      a.push_back(std::move(j));
    }
    benchmark::DoNotOptimize(json::dump(a));
  });
}

BENCHMARK(BM_NotesPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoteList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NotesJSON)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
