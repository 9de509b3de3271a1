// App identities in the desktop: the app id of each app, its icon files and
// its desktop entry (the launcher shortcut that carries the id and the
// display name and icon the desktop and the notification servers show).
//
// Files, all for the current user, under the data folder D ($XDG_DATA_HOME,
// else ~/.local/share):
//   D/applications/<app id>.desktop           the desktop entry
//   D/MailQuillSuite/icons/<slug>-v4.ico      the app icon (one 256 px PNG image)
//   D/MailQuillSuite/icons/<slug>-v4.png      the same image, named by the entry
//   D/MailQuillSuite/icons/gen                "4" once any app has written this
//                                             icon generation
// Five apps may run these steps at once: each writes only its own entry and
// icon files and removes only its own outdated icons; files are written
// through a temporary file and renamed, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "suite/identity.h"

namespace mq::integration {

// The icon generation: a new artwork bumps it, so every app rewrites its
// icon files once.
inline constexpr std::string_view kIconGeneration = "4";

// "Orvane.MailQuillSuite." + the identity's Name: the entry's file name and
// StartupWMClass, and the class of the app's windows.
std::string AUMID(const suite::Identity& id);

// The paths above; empty when the data folder cannot be named.
std::filesystem::path IconsDir();
std::filesystem::path AppICOPath(const suite::Identity& id);
std::filesystem::path AppPNGPath(const suite::Identity& id);
std::filesystem::path DesktopEntryPath(const suite::Identity& id);

// What the entry starts.
struct ShortcutTarget {
  std::filesystem::path target;
  std::vector<std::string> args;
};

// For the executable `exe` of the app `id`: an executable named exactly
// "MailQuill.exe" or "MailQuill" with a sibling file (not a folder) named
// after the app (`Name`) starts that sibling with no arguments, and without
// one starts itself with "--app <slug>". Any other executable starts itself,
// with "--app <slug>" only when its own name stands for another app (a
// shared program started as one app must not open another).
ShortcutTarget TargetFor(const std::filesystem::path& exe, const suite::Identity& id);

// The Exec value of a desktop entry for target and arguments: each one
// quoted when it holds a reserved character (blank ones as ""), with `"`,
// "`", "$" and "\" escaped inside the quotes, then "%" written as "%%" and
// "\" escaped once more as the entry's string rule asks. Error (Invalid)
// when any holds a control character.
Result<std::string> ExecValue(const std::filesystem::path& target, const std::vector<std::string>& args);

// Writes the desktop entry `entry`: Type=Application, Name=`name`,
// Exec=ExecValue, Icon=`icon` (an absolute PNG path; left out when empty),
// StartupWMClass=`aumid`; through a temporary file renamed over it. A value
// holding a control character is refused before anything is written (a line
// break would add keys). Errors name the failing step.
Status writeDesktopEntry(const std::filesystem::path& entry, const ShortcutTarget& target,
                         const std::filesystem::path& icon, const std::string& aumid, const std::string& name);

// At every suite start, before the window exists; never fails its caller.
// Finds the path the program was started under (os::started_exe; silently
// stops when it cannot), brings the entry's Name and Icon up to date
// (ensureAUMIDRegistry), and when the shortcuts are not current writes the
// icon files (writeAppICO) and the entry; then marks them current and logs
// "[suite:<slug>] start-menu shortcut registered (<entry path>)", or on
// failure logs "[suite:<slug>] shortcut: <error>" and leaves the marker, so
// the next start tries again. A start that finds them current writes and
// logs nothing.
void ensureSuiteShortcut(const suite::Identity& id);
// The same for a given executable path (tests).
void ensureSuiteShortcutFor(const suite::Identity& id, const std::filesystem::path& exe);

// True when the marker holds exactly "4" (no line end) and the app's entry
// exists (any kind of file).
bool shortcutsCurrent(const suite::Identity& id);

// Creates the icons folder, writes the marker "4" and removes the app's own
// icon files of other generations ("<slug>-v*.ico" and ".png"); other apps'
// files stay. Errors are ignored.
void markShortcutsCurrent(const suite::Identity& id);

// When the entry exists, sets its Name to the identity's Name and, when the
// PNG icon file exists, its Icon to that file's path; rewrites the entry only
// when one of them differs. Errors are ignored; a missing entry is left
// missing.
void ensureAUMIDRegistry(const suite::Identity& id);

// The app's icon file path, writing it (and the PNG beside it) first when
// missing: the built-in icon of the slug reduced by scaleTo256, as a
// single-image ICO: header (reserved 0, type 1, count 1; 16-bit little
// endian), one 16-byte entry (width 0, height 0, colours 0, reserved 0,
// planes 1, 32 bits per pixel, the PNG's size, offset 22), then the PNG.
// An existing icon file is never rewritten. Empty when it cannot be made.
std::string writeAppICO(const suite::Identity& id);

// The ICO bytes holding one 256 px PNG image (as above).
std::string ICOBytes(std::string_view png);

}  // namespace mq::integration
