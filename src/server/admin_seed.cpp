// Account seeding: an administrator uploads a portable mailbox file (or
// picks a completed export) and merges it into an existing account in the
// background, while the page polls the job.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "accounts/users.h"
#include "auth/hooks.h"
#include "backups/backups.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/switch.h"
#include "http/multipart.h"
#include "mailexport/mailexport.h"
#include "server/admin.h"
#include "server/handlers.h"

namespace mq::server {

namespace admin_seed_detail {

constexpr std::string_view kMaintenance = "maintenance in progress \u2014 try again when the database switch finishes";

// "{Labels:3 Messages:120 LabelMap:100 Mappings:130 Skipped:0}"
std::string statsText(const mailexport::ImportStats& s) {
  // Doubled braces are the fmt escape for literal ones, so the outer pair is printed as it stands
  // and the five {} take the arguments in order.
  return fmt::format("{{Labels:{} Messages:{} LabelMap:{} Mappings:{} Skipped:{}}}", s.Labels, s.Messages,
                     s.LabelMap, s.Mappings, s.Skipped);
}

// Copies the uploaded file into `dest`, which exists already owner-only and
// empty: a spilled part is moved there when it can be (same file system),
// else copied.
Status storeUpload(const http::FormFile& f, const std::filesystem::path& dest) {
  if (f.in_memory()) return files::write_private(dest, f.data);
  if (files::rename_replace(f.path, dest)) {
    std::error_code ec;
    // A rename brings the upload's own file mode with it and discards the mode dest was created
    // with, so read and write for the owner alone are set again here.
    std::filesystem::permissions(dest, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fail("chmod " + dest.string() + ": " + ec.message());
    return ok();
  }
  // Reached when the rename failed, for instance across file systems. Opening with trunc reuses
  // the existing dest, which keeps its owner-only mode.
  std::ifstream in(f.path, std::ios::binary);
  if (!in) return fail("open upload: " + f.path.string());
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return fail("open " + dest.string());
  std::vector<char> buf(1 << 20);
  // A short last read sets eof and fail but still reports its bytes through gcount, so they are
  // written before the loop condition is tested again. With the 1 MiB buffer a 2.5 MiB upload is
  // written as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buf.data(), n)) return fail("write " + dest.string());
  }
  // The loop also ends with failbit at a normal end of file, so bad() is what tells a real read
  // error apart.
  if (in.bad()) return fail("read upload: " + f.path.string());
  // Closing flushes what is still buffered, so a full disk may show up only here; without the test
  // after it a cut-off file would count as stored.
  out.close();
  if (!out) return fail("close " + dest.string());
  return ok();
}

void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace admin_seed_detail

namespace sd = admin_seed_detail;

// "error" and "stats" are written only when present, so the page sees neither key while a job
// runs.
json::Value ToJSON(const SeedJob& j) {
  json::Value v = json::Value::object();
  v["targetEmail"] = j.targetEmail;
  v["source"] = j.source;
  v["state"] = j.state;
  v["done"] = j.done;
  v["total"] = j.total;
  if (!j.error.empty()) v["error"] = j.error;
  if (j.stats) v["stats"] = *j.stats;
  return v;
}

bool SeedJobs::start(const std::string& target, const std::string& source, Time now) {
  // One lock spans the test and the insert, so two requests for the same target cannot both start.
  // A finished or failed job is replaced by a fresh one, which also clears its old counts, error
  // and stats.
  std::lock_guard lk(mu_);
  auto it = jobs_.find(target);
  if (it != jobs_.end() && it->second.state == "running") return false;
  SeedJob j;
  j.targetEmail = target;
  j.source = source;
  j.state = "running";
  j.startedAt = now;
  jobs_[target] = std::move(j);
  return true;
}

// Stores the counts under the lock but calls the observer after releasing it, with a copy of the
// job, so a slow observer holds up no other caller and may itself call get or finish. An unknown
// target is ignored.
void SeedJobs::progress(const std::string& target, int64_t done, int64_t total) {
  std::function<void(const SeedJob&)> hook;
  SeedJob copy;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(target);
    if (it == jobs_.end()) return;
    it->second.done = done;
    it->second.total = total;
    hook = observer_;
    if (hook) copy = it->second;
  }
  if (hook) hook(copy);
}

// Replaces the earlier observer. A progress call that has already copied the old one can still run
// it after this returns.
void SeedJobs::observe(std::function<void(const SeedJob&)> fn) {
  std::lock_guard lk(mu_);
  observer_ = std::move(fn);
}

// Ends a job: leaving "running" is what lets start accept the target again, so each successful
// start needs a matching finish. The last progress counts stay as they were, and the observer is
// not called.
void SeedJobs::finish(const std::string& target, const Result<json::Value>& stats) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(target);
  if (it == jobs_.end()) return;
  if (stats) {
    it->second.state = "done";
    it->second.stats = *stats;
  } else {
    it->second.state = "error";
    it->second.error = stats.error().message();
  }
}

std::optional<SeedJob> SeedJobs::get(const std::string& target) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(target);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

SeedJobs& seedJobs() {
  static SeedJobs jobs;
  return jobs;
}

// Compares normalised absolute paths component by component, so a shared text prefix is not
// enough. For dir /data/exports, the path /data/exports2/a.db fails at "exports2", and
// /data/exports/../a.db becomes /data/a.db, whose 3 components are not more than the folder's 3.
// The folder itself does not count as inside, and a path that cannot be made absolute is refused.
bool pathInside(const std::filesystem::path& dir, const std::filesystem::path& path) {
  std::error_code ec;
  auto d = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  auto p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return false;
  // A trailing separator leaves an empty last component: drop it.
  auto parts = [](const std::filesystem::path& x) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : x)
      if (!c.empty()) out.push_back(c);
    return out;
  };
  auto dp = parts(d);
  auto pp = parts(p);
  if (pp.size() <= dp.size()) return false;
  for (size_t i = 0; i < dp.size(); ++i)
    if (dp[i] != pp[i]) return false;
  return true;
}

// Scans back from the end and stops at the first dot or separator: "Box.SQLITE" gives ".sqlite",
// while "a.b/c" and "box" give "". The dot is part of the result, as the caller's comparison
// expects.
std::string uploadExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return text::to_lower(name.substr(i - 1));
  }
  return "";
}

void AdminAPIHandler::UploadSeedFile(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  http::MultipartLimits limits;
  limits.memory_limit = 64u << 20;
  auto form = req.multipart(limits);
  if (!form) return http::writeError(res, 400, "upload too large or invalid");
  const http::FormFile* f = (*form)->file("file");
  if (f == nullptr) return http::writeError(res, 400, "file field required");
  // Keeps the last component alone, so folders in the client's file name cannot move dest out of
  // exportsDir: "a/b/box.db" becomes "box.db".
  std::string base = std::filesystem::path(f->filename).filename().string();
  std::string ext = uploadExtension(base);
  if (ext != ".sqlite" && ext != ".db" && ext != ".sqlite3") {
    return http::writeError(res, 400, "expected a .sqlite file");
  }
  // Every uploaded file is a whole mailbox: owner-only folder and file.
  if (!files::create_private_dirs(exportsDir, false)) return http::writeError(res, 500, "server storage error");
  auto dest = std::filesystem::path(exportsDir) /
              fmt::format("uploaded-{}-{}", system_clock()->now().unix_seconds(), base);
  if (auto st = files::write_private(dest, ""); !st) {
    log::line(fmt::format("[admin] seed upload: create {}: {}", dest.string(), st.error().message()));
    return http::writeError(res, 500, "server storage error");
  }
  if (auto st = sd::storeUpload(*f, dest); !st) {
    log::line(fmt::format("[admin] seed upload: store {}: {}", dest.string(), st.error().message()));
    sd::removeQuietly(dest);
    return http::writeError(res, 500, "failed to store upload");
  }
  // The extension proves nothing about the content, so the file must also yield a schema_version;
  // otherwise it is deleted again. The filePath returned below is what SeedAccount accepts as
  // sourceFilePath.
  auto version = mailexport::ReadMeta(dest, "schema_version");
  if (!version) {
    sd::removeQuietly(dest);
    return http::writeError(res, 400, "not a valid MailQuill export file: " + version.error().message());
  }
  json::Value v = json::Value::object();
  v["status"] = "ok";
  v["filePath"] = dest.string();
  v["schemaVersion"] = *version;
  http::writeJSON(res, 200, v);
}

void AdminAPIHandler::SeedAccount(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  if (db::InMaintenance()) return http::writeError(res, 503, sd::kMaintenance);
  auto body = json::parse_first(req.body());
  if (!body || !body->is_object()) return http::writeError(res, 400, "invalid request body");
  // A key of the wrong type makes the body unreadable, as a strict decode would.
  int64_t backupID = 0;
  std::string filePath, target;
  if (const auto* x = json::find_ci(*body, "sourceBackupId"); x && !x->is_null()) {
    if (!x->is_number_integer()) return http::writeError(res, 400, "invalid request body");
    backupID = x->get<int64_t>();
  }
  // An absent or null key leaves its string empty, and the checks further down then refuse the
  // request where the value is needed.
  for (auto [key, slot] : {std::pair{"sourceFilePath", &filePath}, std::pair{"targetEmail", &target}}) {
    if (const auto* x = json::find_ci(*body, key); x && !x->is_null()) {
      if (!x->is_string()) return http::writeError(res, 400, "invalid request body");
      *slot = x->get<std::string>();
    }
  }
  // This form is the key into seedJobs. SeedStatus trims and lower-cases its email the same way,
  // or polling would miss the job.
  target = text::to_lower(text::trim(target));
  if (target.empty()) return http::writeError(res, 400, "targetEmail required");

  std::string source, label;
  // A positive backup id takes precedence and sourceFilePath is then ignored; zero or a negative
  // id falls through to the path.
  if (backupID > 0) {
    auto row = backups::GetBackupByID(backupID);
    if (!row || !*row) return http::writeError(res, 404, "backup not found");
    if ((*row)->Status != "completed") {
      return http::writeError(res, 409, "backup not completed (status: " + (*row)->Status + ")");
    }
    source = (*row)->FilePath;
    label = fmt::format("backup #{}", backupID);
  } else {
    if (filePath.empty() || !pathInside(exportsDir, filePath)) {
      return http::writeError(res, 400, "sourceBackupId or sourceFilePath required");
    }
    source = std::filesystem::path(filePath).lexically_normal().string();
    label = "uploaded file";
  }

  auto user = accounts::GetUser(target);
  if (!user || !*user) {
    return http::writeError(res, 404, "target user not found \u2014 the account must log in once before it can be seeded");
  }
  // Comes after the other checks because from here on the target is marked running: a return
  // without finish would make later requests for it end in 409.
  if (!seedJobs().start(target, label, system_clock()->now())) {
    return http::writeError(res, 409, "a seed is already running for this account");
  }
  TaskRunner& runner = tasks ? *tasks : auth::DefaultTaskRunner();
  // The handler returns without waiting for the import, so the task owns copies of the three
  // strings.
  bool started = runner.spawn("admin seed", [target, source, label](std::stop_token) {
    auto stats = mailexport::Import(source, target, [&target](int64_t done, int64_t total) {
      seedJobs().progress(target, done, total);
    });
    if (!stats) {
      seedJobs().finish(target, fail(stats.error()));
      log::line(fmt::format("[admin] seed {} from {} failed: {}", target, source, stats.error().message()));
      return;
    }
    json::Value j;
    mailexport::to_json(j, *stats);
    seedJobs().finish(target, j);
    log::line(fmt::format("[admin] seed {} from {} complete: {}", target, label, sd::statsText(*stats)));
  });
  // A refused spawn means the task body will not run, so the job is ended here to free the target.
  if (!started) {
    seedJobs().finish(target, fail("server is shutting down"));
    return http::writeError(res, 503, "server is shutting down");
  }
  json::Value v = json::Value::object();
  v["status"] = "started";
  v["targetEmail"] = target;
  http::writeJSON(res, 200, v);
}

void AdminAPIHandler::SeedStatus(http::Request& req, http::Response& res) {
  if (!requireAdmin(res, req)) return;
  std::string email = text::to_lower(text::trim(req.query().get("email")));
  if (email.empty()) return http::writeError(res, 400, "email required");
  json::Value v = json::Value::object();
  v["email"] = email;
  auto job = seedJobs().get(email);
  if (job) {
    v["job"] = ToJSON(*job);
    return http::writeJSON(res, 200, v);
  }
  // Written without a content type of its own, like other plain replies.
  v["state"] = "none";
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_status(200);
  res.set_body(json::dump(v) + "\n");
}

}  // namespace mq::server
