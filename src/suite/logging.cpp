/*
 * Points the process log at a per-app file as well as standard error. The old file is rotated
 * before the new one is opened, and the sink is in place before the start line is logged, so that
 * line reaches the file.
 */
#include "suite/logging.h"

#include <system_error>

#include "auth/handlers.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/time.h"
#include "core/zone.h"

namespace mq::suite {

void setupDesktopLogging(const std::filesystem::path& folder, App app) {
  const Identity& id = IdentityOf(app);
  const std::filesystem::path path = folder / (id.Slug + ".log");
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size query, as on a first run without a file, skips the rotation.
  if (!ec && size > kLogRotateBytes) {
    auto old = path;
    old += ".old";
    (void)files::rename_replace(path, old);
  }
  auto file = os::AppendFile::open(path, 0644);
  if (!file) {
    log::printf("[desktop] warning: could not open log file {}: {}", path.string(), file.error().message());
  } else {
    // The sink captures its own f, because the local file ends with this function.
    log::set_sink([f = *file](std::string_view line) {
      (void)f->write(line);
      os::write_stderr(line);
    });
  }
  const Time now = in_zone(system_clock()->now(), machine_zone());
  log::printf("[desktop] {} starting ({}, version {})", rfc3339_seconds(now), id.Slug, auth::Version());
}

}  // namespace mq::suite
