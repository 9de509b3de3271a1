/*
 * Keeps the process-wide hooks object behind one mutex; readers get their own shared_ptr, so a run
 * holding one keeps it alive when another is installed.
 */
#include "sync/hooks.h"

#include <mutex>

namespace mq::sync {

namespace {
std::mutex hooks_mu;
std::shared_ptr<IngestHooks>& hooks_slot() {
  static std::shared_ptr<IngestHooks> hooks = std::make_shared<IngestHooks>();
  return hooks;
}
}  // namespace

void SetIngestHooks(std::shared_ptr<IngestHooks> hooks) {
  std::lock_guard lk(hooks_mu);
  hooks_slot() = hooks ? std::move(hooks) : std::make_shared<IngestHooks>();
}

std::shared_ptr<IngestHooks> GetIngestHooks() {
  std::lock_guard lk(hooks_mu);
  return hooks_slot();
}

}  // namespace mq::sync
