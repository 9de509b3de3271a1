// Prints what each sanitising mode of the pages makes of HTML, for the
// browser tests that render the output in Chromium.
//
//   mq_sanitize_corpus HOST:PORT
//     the attack corpus with its URLs pointing at HOST:PORT, through every
//     mode: {"<mode>": ["<output of vector 1>", ...], ...}
//   mq_sanitize_corpus --mode <mode>
//     a JSON array of HTML texts on standard input through one mode: the
//     array of outputs
//
// Exit codes: 0 done, 2 bad arguments or input.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "web/attack_corpus.h"
#include "web/funcs.h"
#include "web/sanitize.h"

namespace {

using namespace mq;
using namespace mq::web;

// A message without stored inline parts: content ids stay unresolved.
struct NoParts : InlineParts {
  Result<std::vector<InlinePart>> GetInlineAttachments(int64_t) const override { return std::vector<InlinePart>{}; }
};

struct Mode {
  std::string name;
  std::function<std::string(const std::string&)> clean;
};

const std::vector<Mode>& modes() {
  static const NoParts parts;
  static const TemplateFuncs funcs({date::locate_zone("UTC"), std::make_shared<FakeClock>(Time{}), &parts});
  static const std::vector<Mode> all = {
      {"mail", [](const std::string& s) { return mail_policy().sanitize(s); }},
      {"mail-no-images", [](const std::string& s) { return TemplateFuncs::safeHTMLNoImages(s).html; }},
      {"mail-with-cid", [](const std::string& s) { return funcs.safeHTMLWithCID(1, s).html; }},
      {"document", [](const std::string& s) { return document_policy().sanitize(s); }},
      {"chat", [](const std::string& s) { return chat_policy().sanitize(s); }},
      {"signature", [](const std::string& s) { return TemplateFuncs::safeHTML(s).html; }},
      {"strict", [](const std::string& s) { return strict_policy().sanitize(s); }},
  };
  return all;
}

int usage() {
  std::fputs("usage: mq_sanitize_corpus HOST:PORT | --mode <mode> < array.json\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    json::Value out = json::Value::object();
    for (const auto& m : modes()) {
      json::Value list = json::Value::array();
      for (const auto& v : test::attack_corpus()) list.push_back(m.clean(test::with_server(v.html, argv[1])));
      out[m.name] = std::move(list);
    }
    std::cout << json::dump(out) << '\n';
    return 0;
  }
  if (argc != 3 || std::string_view(argv[1]) != "--mode") return usage();
  const Mode* mode = nullptr;
  for (const auto& m : modes()) {
    if (m.name == argv[2]) mode = &m;
  }
  if (!mode) return usage();
  std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  json::Value in = json::Value::parse(input, nullptr, false);
  if (!in.is_array()) return usage();
  json::Value out = json::Value::array();
  for (const auto& item : in) {
    if (!item.is_string()) return usage();
    out.push_back(mode->clean(item.get<std::string>()));
  }
  std::cout << json::dump(out) << '\n';
  return 0;
}
