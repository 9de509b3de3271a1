// libFuzzer entry: every sanitiser policy. The output of a policy, read
// again by the same policy, must come out unchanged (a fixed point): what a
// policy lets through it would let through again. The mail policy prefixes
// ids, so its output is read again without the prefix.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "web/sanitize.h"

namespace mq::fuzzing::sanitize {

void FixedPoint(const mq::web::Policy& policy, const mq::web::Policy& again, std::string_view html,
                const char* what) {
  std::string once = policy.sanitize(html);
  std::string twice = again.sanitize(once);
  if (once != twice) {
    std::fprintf(stderr, "policy %s\nonce:  %s\ntwice: %s\n", what, once.c_str(), twice.c_str());
    Check(false, "sanitised output is a fixed point of its policy");
  }
}

}  // namespace mq::fuzzing::sanitize

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::fuzzing::sanitize;
  std::string_view html = mq::fuzzing::AsText(data, size);
  static const mq::web::Policy mail_again = [] {
    mq::web::Policy p = mq::web::mail_policy();
    p.set_id_prefix("");
    return p;
  }();
  FixedPoint(mq::web::mail_policy(), mail_again, html, "mail");
  FixedPoint(mq::web::document_policy(), mq::web::document_policy(), html, "document");
  FixedPoint(mq::web::chat_policy(), mq::web::chat_policy(), html, "chat");
  FixedPoint(mq::web::strict_policy(), mq::web::strict_policy(), html, "strict");
  FixedPoint(mq::web::note_policy(), mq::web::note_policy(), html, "note");
  (void)mq::web::filter_style(html.substr(0, 2048), true);
  (void)mq::web::clean_url(html.substr(0, 2048));
  return 0;
}
