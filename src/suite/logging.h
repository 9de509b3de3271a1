// Desktop logging: every run mode logs to a file per app in the data folder
// and to standard error at once.
//
// setupDesktopLogging replaces the process logger's sink; call it once,
// early, from the main thread. Log lines written before it go to standard
// error alone.
#pragma once

#include <cstdint>
#include <filesystem>

#include "suite/identity.h"

namespace mq::suite {

// Above this size a log file is moved to "<name>.old" at start-up.
inline constexpr uint64_t kLogRotateBytes = 5242880;

// The log file <slug>.log in `folder` (the working folder when empty):
// rotated to "<slug>.log.old" when larger than kLogRotateBytes (the size is
// looked at only here), opened for appending (created 0644). Every later
// log line goes to the file in one write, then to standard error; failures
// of either are ignored, so a closed standard error never stops the file
// copy. When the file cannot be opened, logs "[desktop] warning: could not
// open log file <path>: <cause>" and logging stays on standard error. Ends
// with the line "[desktop] <local time> starting (<slug>, version <v>)".
// Never fails.
void setupDesktopLogging(const std::filesystem::path& folder, App app);

}  // namespace mq::suite
