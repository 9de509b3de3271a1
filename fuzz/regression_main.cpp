// The fuzz entries over their committed corpora, each input once (no new
// inputs): mq_fuzz_regression <corpus folder> [entry ...]. With no entry
// named, every entry runs. An entry without corpus files is an error, so a
// corpus cannot go missing unnoticed.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define MQ_FUZZ_HAVE_DEATH_CALLBACK 1
#endif
#endif

#define MQ_FUZZ_ENTRY(name) extern "C" int mq_fuzz_entry_##name(const uint8_t*, size_t);
#include "fuzz_entries.inc"
#undef MQ_FUZZ_ENTRY

namespace {

struct Entry {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Entry kFuzzEntries[] = {
#define MQ_FUZZ_ENTRY(name) {#name, mq_fuzz_entry_##name},
#include "fuzz_entries.inc"
#undef MQ_FUZZ_ENTRY
};

// The input being replayed, named when it brings the program down (an
// abort from a broken invariant or a sanitizer report).
std::string g_current_input;

void NameCurrentInput() {
  if (g_current_input.empty()) return;
  std::fprintf(stderr, "\nfuzz regression: failing input %s\n", g_current_input.c_str());
}

extern "C" void OnAbortNameInput(int sig) {
  NameCurrentInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

int RunEntry(const Entry& e, const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (f.is_regular_file()) files.push_back(f.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "%s: no corpus in %s\n", e.name, dir.string().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Like libFuzzer: the input in a buffer of exactly its size.
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    g_current_input = f.string();
    e.run(buf.data(), buf.size());
  }
  g_current_input.clear();
  std::printf("%s: %zu inputs\n", e.name, files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [ENTRY...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::signal(SIGABRT, OnAbortNameInput);
#ifdef MQ_FUZZ_HAVE_DEATH_CALLBACK
  __sanitizer_set_death_callback(NameCurrentInput);
#endif
  int failed = 0;
  if (argc == 2) {
    for (const Entry& e : kFuzzEntries) failed |= RunEntry(e, root / e.name);
    return failed;
  }
  for (int i = 2; i < argc; ++i) {
    auto it = std::find_if(std::begin(kFuzzEntries), std::end(kFuzzEntries),
                           [&](const Entry& e) { return std::string_view(e.name) == argv[i]; });
    if (it == std::end(kFuzzEntries)) {
      std::fprintf(stderr, "unknown fuzz entry %s\n", argv[i]);
      return 2;
    }
    failed |= RunEntry(*it, root / it->name);
  }
  return failed;
}
