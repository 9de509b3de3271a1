// The mailto helper download (/api/mailto-helper/download?os=NAME): packs
// the helper program of the user's operating system, kept as files beside
// the server, into a ZIP archive that the settings page saves.
//
// os=windows (exactly) gives the Windows bundle: the files directly in the
// folder MAILQUILL_MAILTO_HELPER_DIR (default scripts/mailto-helper/windows
// under the working folder), flat, in name order, subfolders left out, each
// entry with its name and deflate only (DOS time 0, external attributes 0).
// Any other value gives the macOS bundle: every file below
// MAILQUILL_MAILTO_HELPER_APP (default "scripts/mailto-helper/MailQuill
// Mailto Helper.app") as "MailQuill Mailto Helper.app/<relative path>",
// walked in name order, with the file's modification time and mode; folders
// get no entries. An empty variable counts as unset; both are read, and the
// files read again, at every request.
//
// The archive is built whole in memory and sent with Content-Type
// application/zip, Content-Disposition attachment and its length. Errors
// (plain-text JSON replies):
//   404 "windows helper bundle not found"    the Windows folder cannot be read
//   500 "windows helper bundle not readable" a Windows file cannot be read
//   404 "helper bundle not found"            any failure walking the macOS bundle
//   500 "zip failed"                         an entry or the archive's end failed
//
// No state; safe on any number of threads.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "http/http.h"

namespace mq::mailweb {

// The folders the two bundles are read from (see above).
std::filesystem::path mailtoHelperDir();
std::filesystem::path helperAppBundle();

struct MailtoHelperHandler {
  void Download(http::Request& req, http::Response& res);
};

// The archives themselves, as the handler builds them. An error carries the
// reply's status in its kind (NotFound for 404, else 500) and its text.
Result<std::string> buildWindowsHelperZip(const std::filesystem::path& dir);
Result<std::string> buildMacHelperZip(const std::filesystem::path& bundle);

}  // namespace mq::mailweb
