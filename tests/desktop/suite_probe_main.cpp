// The program's entry with a stand-in suite proxy (one fixed page for every
// request, a fixed session token) and otherwise the program's own shell
// parts: the suite window modes can run without a suite instance, so the
// page-callable services of a suite window can be driven end to end.
#include <memory>
#include <string>

#include "desktop/entry.h"
#include "desktop/shell_parts.h"

namespace {

class FixedPageProxy final : public mq::suite::ShellProxy {
 public:
  void Serve(const mq::webview::PageRequest& request, mq::webview::PageWriter& writer) override {
    if (request.path != "/") {
      writer.Start(404, {{"Content-Type", "text/plain"}});
      return;
    }
    writer.Start(200, {{"Content-Type", "text/html; charset=utf-8"}});
    writer.Write("<!doctype html><title>suite page</title><p>suite page</p>");
  }
  std::string Token() override { return ""; }
};

mq::suite::ShellParts ProbeParts(mq::suite::App app) {
  mq::suite::ShellParts parts = mq::desktop::SuiteShellParts(app);
  parts.proxy = [](const std::string&, const std::string&,
                   const std::string&) -> mq::Result<std::shared_ptr<mq::suite::ShellProxy>> {
    return std::shared_ptr<mq::suite::ShellProxy>(std::make_shared<FixedPageProxy>());
  };
  return parts;
}

}  // namespace

int main(int argc, char** argv) { return mq::desktop::RunProgram(argc, argv, ProbeParts); }
