/*
 * Locates and creates the per-user data folder and keeps the signing secret in whichever folder
 * the caller passes.
 */
#include "suite/data_dir.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "suite/suite_files.h"

namespace mq::suite {

std::filesystem::path DataDirPath() { return UserConfigSubdir("MailQuill"); }

Status MakeDataDir(const std::filesystem::path& dir) { return files::create_private_dirs(dir, true); }

Result<std::filesystem::path> suiteDataDir() {
  auto dir = DataDirPath();
  if (auto st = MakeDataDir(dir); !st) return fail(st.error());
  return dir;
}

std::string loadOrCreateSecret(const std::filesystem::path& dataDir) {
  const auto path = dataDir / "secret.key";
  // A failed read and a file under 32 bytes both lead to a new secret. The 64 digits written below
  // pass this test at the next start.
  if (auto have = files::read_all(path); have && have->size() >= 32) return *have;
  std::string secret = crypto::random_hex(32);
  if (auto st = files::write_private(path, secret); !st)
    log::printf("[desktop] warning: could not persist secret: {}", st.error().message());
  return secret;
}

}  // namespace mq::suite
