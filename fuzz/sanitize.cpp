// libFuzzer entry: every sanitiser policy. The output of a policy, read
// again by the same policy, must come out unchanged (a fixed point): what a
// policy lets through it would let through again. The mail policy prefixes
// ids, so its output is read again without the prefix. The strict policy
// only escapes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "web/sanitize.h"

namespace mq::fuzzing::sanitize {

// Mis-nested markup (a block inside a paragraph, a table inside a
// heading, ...) is kept as the parser built it; read again, the parser
// builds it differently, so the first output is not yet a fixed point.
// That second output must be one.
void FixedPoint(const mq::web::Policy& policy, const mq::web::Policy& again, std::string_view html,
                const char* what) {
  std::string once = again.sanitize(policy.sanitize(html));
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
  // The strict policy escapes its input as text: nothing in its output may
  // open markup or end an attribute value.
  std::string strict = mq::web::strict_policy().sanitize(html);
  mq::fuzzing::Check(strict.find_first_of("<>\"'") == std::string::npos, "strict output is inert text");
  FixedPoint(mq::web::note_policy(), mq::web::note_policy(), html, "note");
  (void)mq::web::filter_style(html.substr(0, 2048), true);
  (void)mq::web::clean_url(html.substr(0, 2048));
  return 0;
}
