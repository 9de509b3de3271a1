// The pieces this program gives the suite window shell of hosted and local
// mode: the event client, the upload service, the native notifications and
// the event payload of the pages.
#pragma once

#include "suite/identity.h"
#include "suite/shell.h"

namespace mq::desktop {

// The shell's parts for `app` as this build links them. `proxy` stays empty while the
// build links no suite proxy: the entry then says so and hosted and local
// mode do not start.
suite::ShellParts SuiteShellParts(suite::App app);

}  // namespace mq::desktop
