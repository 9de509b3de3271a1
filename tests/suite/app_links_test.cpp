// The five app names beside the desktop program in the build folder: links
// to the one program, each standing for its app by its own name.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "suite/identity.h"

namespace mq::suite {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line; its standard output and error together.
std::string app_links_run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(AppLinksTest, EachAppNameIsALinkToTheProgram) {
  const fs::path program = MQ_DESKTOP_BIN;
  for (App app : {App::Mail, App::Calendar, App::Notes, App::Contacts, App::Chat}) {
    const std::string& name = IdentityOf(app).Name;
    const fs::path link = program.parent_path() / name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), program.filename()) << "relative, so the folder can move";
    EXPECT_TRUE(fs::equivalent(link, program));
    EXPECT_EQ(FromExeName(link.string()), app);
  }
}

TEST(AppLinksTest, AnUnknownAppEndsTheProgramThroughAnyName) {
  const fs::path link = fs::path(MQ_DESKTOP_BIN).parent_path() / "ChatQuill";
  const std::string out = app_links_run("'" + link.string() + "' --app foo 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("[suite] unknown app \"foo\" (want mail|calendar|notes|contacts|chat)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace mq::suite
