// The desktop data folder shared by the core and every app's standalone
// desktop (database, attachments, signing secret, sessions, logs), and the
// signing secret kept in it.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace mq::suite {

// The user's configuration folder joined with "MailQuill"; the relative
// folder "MailQuill" when the configuration folder cannot be named. Not
// created.
std::filesystem::path DataDirPath();

// Makes the data folder `dir` with its missing parents, owner-only (0700);
// an existing one that group or others may use is set to 0700, since it
// holds the mail database, attachments and logs.
Status MakeDataDir(const std::filesystem::path& dir);

// DataDirPath() made with MakeDataDir. On failure the error is returned and
// callers go on with an empty folder (the working folder).
Result<std::filesystem::path> suiteDataDir();

// The session-signing secret in "secret.key" of `dataDir`: the whole file,
// unchanged, when it can be read and holds at least 32 bytes; otherwise 64
// new lower-case hex digits (32 random bytes) written there with mode 0600
// (replacing a shorter file). A failed write logs "[desktop] warning: could
// not persist secret: <cause>" and the new secret is used for this run.
std::string loadOrCreateSecret(const std::filesystem::path& dataDir);

}  // namespace mq::suite
