/*
 * Settles which mode the process starts in. ScanArgs turns the arguments into a CommandLine, and
 * DecideMode ranks it against the saved configuration and local data, which it reaches through the
 * callbacks in ModeInputs and asks for just when earlier rules have not decided.
 */
#include "suite/run_mode.h"

#include <vector>

namespace mq::suite {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::Core: return "core";
    case Mode::Hosted: return "hosted";
    case Mode::Local: return "local";
    case Mode::Standalone: return "standalone";
    case Mode::Chooser: return "chooser";
    case Mode::UpdateApplyTest: return "update-apply-test";
    case Mode::UpdateRelaunched: return "update-relaunched";
    case Mode::Fatal: return "fatal";
  }
  return "fatal";
}

// Unknown arguments are skipped and a repeated option keeps its last value. An option with a value
// takes the next argument whatever it looks like: "--suite-hosted --core" sets hosted to "--core"
// and leaves core false.
CommandLine ScanArgs(App exe_app, std::span<const std::string> args) {
  CommandLine line;
  line.app = exe_app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--app") {
      if (!has_value) continue;
      auto parsed = ParseApp(args[++i]);
      if (!parsed) {
        line.immediate = Mode::Fatal;
        line.fatal = "[suite] " + parsed.error().message();
        return line;
      }
      line.app = *parsed;
    } else if (a == "--core") {
      line.core = true;
    } else if (a == "--suite-hosted") {
      if (has_value) line.hosted = args[++i];
    } else if (a == "--update-apply-test") {
      line.immediate = Mode::UpdateApplyTest;
      return line;
    } else if (a == "--update-relaunched") {
      line.immediate = Mode::UpdateRelaunched;
      return line;
    }
  }
  return line;
}

Decision DecideMode(const CommandLine& line, const ModeInputs& inputs) {
  Decision d;
  d.app = line.app;
  if (line.immediate) {
    d.mode = *line.immediate;
    d.fatal = line.fatal;
    return d;
  }
  if (line.core) {
    d.mode = Mode::Core;
    return d;
  }
  std::optional<Config> config;
  if (inputs.load_config) {
    auto loaded = inputs.load_config();
    // A failed load and an empty result both count as having no configuration.
    if (loaded && *loaded) config = std::move(**loaded);
  }
  if (!line.hosted.empty()) {
    d.mode = Mode::Hosted;
    d.target = line.hosted;
    return d;
  }
  if (config) {
    const std::string& mode = config->connection.mode;
    if (mode == "hosted") {
      d.mode = Mode::Hosted;
      d.target = config->connection.instance_url;
    } else if (mode == "local" && line.app != App::Chat) {
      d.mode = Mode::Local;
    } else {
      d.mode = Mode::Standalone;
    }
    return d;
  }
  // A missing callback counts as no local data and leads to the chooser.
  d.mode = inputs.has_local_data && inputs.has_local_data() ? Mode::Standalone : Mode::Chooser;
  return d;
}

Decision DecideRunMode(const std::filesystem::path& exe, int argc, const char* const* argv, const ModeInputs& inputs) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return DecideMode(ScanArgs(FromExeName(exe.string()), args), inputs);
}

}  // namespace mq::suite
