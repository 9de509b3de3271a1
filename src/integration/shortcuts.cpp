#include "integration/shortcuts.h"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "integration/app_icons.h"
#include "integration/image.h"

namespace mq::integration {

namespace fs = std::filesystem;

namespace shortcuts_detail {

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A string value of a desktop entry: "\" escaped.
std::string EntryString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string IconBase(const suite::Identity& id) { return id.Slug + "-v" + std::string(kIconGeneration); }

// Writes `data` through a temporary file of this process renamed over
// `path`: apps starting together each rename a whole file of their own.
Status WriteWhole(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += "." + std::to_string(os::process_id()) + ".tmp";
  if (auto st = files::write_private(tmp, data); !st) return st;
  if (auto st = files::rename_replace(tmp, path); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return st;
  }
  return ok();
}

}  // namespace shortcuts_detail

std::string AUMID(const suite::Identity& id) { return "Orvane.MailQuillSuite." + id.Name; }

fs::path IconsDir() {
  auto data = os::user_data_dir();
  if (!data) return {};
  return *data / "MailQuillSuite" / "icons";
}

fs::path AppICOPath(const suite::Identity& id) {
  fs::path dir = IconsDir();
  return dir.empty() ? dir : dir / (shortcuts_detail::IconBase(id) + ".ico");
}

fs::path AppPNGPath(const suite::Identity& id) {
  fs::path dir = IconsDir();
  return dir.empty() ? dir : dir / (shortcuts_detail::IconBase(id) + ".png");
}

fs::path DesktopEntryPath(const suite::Identity& id) {
  auto data = os::user_data_dir();
  if (!data) return {};
  return *data / "applications" / (AUMID(id) + ".desktop");
}

ShortcutTarget TargetFor(const fs::path& exe, const suite::Identity& id) {
  const std::string name = exe.filename().string();
  const std::vector<std::string> app_args = {"--app", id.Slug};
  if (name == "MailQuill.exe" || name == "MailQuill") {
    fs::path sibling = exe.parent_path() / id.Name;
    if (shortcuts_detail::IsFile(sibling)) return {sibling, {}};
    return {exe, app_args};
  }
  if (suite::FromExeName(exe.string()) != id.App) return {exe, app_args};
  return {exe, {}};
}

Result<std::string> ExecValue(const fs::path& target, const std::vector<std::string>& args) {
  std::vector<std::string> words = {target.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::string quoted;
  for (const auto& w : words) {
    if (shortcuts_detail::HasControl(w)) return fail("exec argument holds a control character", ErrorKind::Invalid);
    bool reserved = w.empty() || w.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
    if (!quoted.empty()) quoted += ' ';
    if (!reserved) {
      quoted += w;
      continue;
    }
    quoted += '"';
    for (char c : w) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

Status writeDesktopEntry(const fs::path& entry, const ShortcutTarget& target, const fs::path& icon,
                         const std::string& aumid, const std::string& name) {
  using shortcuts_detail::HasControl;
  auto exec = ExecValue(target.target, target.args);
  if (!exec) return wrap(exec.error(), "desktop entry");
  if (HasControl(name) || HasControl(icon.string()) || HasControl(aumid)) {
    return fail("desktop entry: value holds a control character", ErrorKind::Invalid);
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + shortcuts_detail::EntryString(name) + "\n";
  text += "Exec=" + *exec + "\n";
  if (!icon.empty()) text += "Icon=" + shortcuts_detail::EntryString(icon.string()) + "\n";
  text += "StartupWMClass=" + shortcuts_detail::EntryString(aumid) + "\n";
  if (auto st = shortcuts_detail::WriteWhole(entry, text); !st) return wrap(st.error(), "desktop entry");
  return ok();
}

bool shortcutsCurrent(const suite::Identity& id) {
  fs::path dir = IconsDir();
  if (dir.empty()) return false;
  auto marker = files::read_all(dir / "gen");
  if (!marker || *marker != kIconGeneration) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(DesktopEntryPath(id), ec));
}

void markShortcutsCurrent(const suite::Identity& id) {
  fs::path dir = IconsDir();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)shortcuts_detail::WriteWhole(dir / "gen", kIconGeneration);
  const std::string prefix = id.Slug + "-v";
  const std::string base = shortcuts_detail::IconBase(id);
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!n.starts_with(prefix)) continue;
    if (!(n.ends_with(".ico") || n.ends_with(".png"))) continue;
    if (n == base + ".ico" || n == base + ".png") continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

std::string ICOBytes(std::string_view png) {
  std::string out;
  shortcuts_detail::Put16(out, 0);  // reserved
  shortcuts_detail::Put16(out, 1);  // icon
  shortcuts_detail::Put16(out, 1);  // one image
  out += '\0';                      // width 256
  out += '\0';                      // height 256
  out += '\0';                      // no palette
  out += '\0';                      // reserved
  shortcuts_detail::Put16(out, 1);   // planes
  shortcuts_detail::Put16(out, 32);  // bits per pixel
  shortcuts_detail::Put32(out, static_cast<uint32_t>(png.size()));
  shortcuts_detail::Put32(out, 22);
  out.append(png);
  return out;
}

std::string writeAppICO(const suite::Identity& id) {
  const fs::path ico = AppICOPath(id);
  if (ico.empty()) return "";
  std::error_code ec;
  fs::create_directories(ico.parent_path(), ec);
  const fs::path png_path = AppPNGPath(id);
  const bool have_ico = shortcuts_detail::IsFile(ico);
  if (have_ico && shortcuts_detail::IsFile(png_path)) return ico.string();
  auto source = DecodePNG(IconPNG(id.Slug));
  if (!source) return have_ico ? ico.string() : "";
  auto png = EncodePNG(Unpremultiply(scaleTo256(*source)));
  if (!png) return have_ico ? ico.string() : "";
  if (!have_ico && !shortcuts_detail::WriteWhole(ico, ICOBytes(*png))) return "";
  (void)shortcuts_detail::WriteWhole(png_path, *png);
  return ico.string();
}

void ensureAUMIDRegistry(const suite::Identity& id) {
  const fs::path entry = DesktopEntryPath(id);
  if (entry.empty()) return;
  auto text = files::read_all(entry);
  if (!text) return;
  const std::string want_name = shortcuts_detail::EntryString(id.Name);
  const fs::path png = AppPNGPath(id);
  const bool have_icon = shortcuts_detail::IsFile(png);
  const std::string want_icon = shortcuts_detail::EntryString(png.string());
  if (shortcuts_detail::HasControl(png.string())) return;

  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t start = 0;
  while (start < lines.size() && lines[start] != "[Desktop Entry]") ++start;
  if (start == lines.size()) return;  // not an entry of ours to mend
  size_t main_end = start + 1;
  while (main_end < lines.size() && !lines[main_end].starts_with("[")) ++main_end;
  bool changed = false, saw_name = false, saw_icon = false;
  for (size_t i = start + 1; i < main_end; ++i) {
    std::string& line = lines[i];
    if (line.starts_with("Name=") && !saw_name) {
      saw_name = true;
      if (line != "Name=" + want_name) line = "Name=" + want_name, changed = true;
    } else if (line.starts_with("Icon=") && !saw_icon) {
      saw_icon = true;
      if (have_icon && line != "Icon=" + want_icon) line = "Icon=" + want_icon, changed = true;
    }
  }
  std::vector<std::string> added;
  if (!saw_name) added.push_back("Name=" + want_name);
  if (!saw_icon && have_icon) added.push_back("Icon=" + want_icon);
  if (!added.empty()) {
    size_t at = main_end;
    while (at > start + 1 && lines[at - 1].empty()) --at;  // before the group's trailing blank lines
    lines.insert(lines.begin() + static_cast<long>(at), added.begin(), added.end());
    changed = true;
  }
  if (!changed) return;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  (void)shortcuts_detail::WriteWhole(entry, out);
}

void ensureSuiteShortcutFor(const suite::Identity& id, const fs::path& exe) {
  const ShortcutTarget target = TargetFor(exe, id);
  const fs::path entry = DesktopEntryPath(id);
  if (entry.empty()) return;
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  ensureAUMIDRegistry(id);
  if (shortcutsCurrent(id)) return;
  const std::string ico = writeAppICO(id);
  fs::path icon;
  if (!ico.empty() && shortcuts_detail::IsFile(AppPNGPath(id))) icon = AppPNGPath(id);
  if (auto st = writeDesktopEntry(entry, target, icon, AUMID(id), id.Name); !st) {
    log::printf("[suite:{}] shortcut: {}", id.Slug, st.error().message());
    return;
  }
  markShortcutsCurrent(id);
  log::printf("[suite:{}] start-menu shortcut registered ({})", id.Slug, entry.string());
}

void ensureSuiteShortcut(const suite::Identity& id) {
  // The path the app was started under: the five apps are links to one
  // program, and the entry starts the app's own link.
  auto exe = os::started_exe();
  if (!exe) return;
  ensureSuiteShortcutFor(id, *exe);
}

}  // namespace mq::integration
