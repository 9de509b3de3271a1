// libFuzzer entry: the update feed's manifest reader. A manifest it reads
// is written back and reads again to the same signed texts; no key of all
// zeros verifies it; versions order consistently.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mq::fuzzing::Check;
  const std::string_view text = mq::fuzzing::AsText(data, size);
  auto m = mq::update::ParseManifest(text);
  if (!m) return 0;
  auto back = mq::update::ParseManifest(mq::json::dump(mq::update::ToJSON(*m)));
  Check(back.has_value(), "written manifest reads again");
  Check(back->canonical() == m->canonical(), "signed text survives a round trip");
  Check(back->PlatformsCanonical() == m->PlatformsCanonical(), "platforms text survives a round trip");
  Check(!m->Verify(std::string(32, '\0')).has_value(), "a zero key verifies nothing");
  (void)mq::update::decodeRawBase64URL(m->sig);
  Check(mq::update::CompareVersions(m->version, m->version) == 0, "a version equals itself");
  Check(mq::update::CompareVersions(m->version, m->date) == -mq::update::CompareVersions(m->date, m->version),
        "version order is antisymmetric");
  return 0;
}
