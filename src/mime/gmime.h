// The one GMime set-up of the process. Every module that parses MIME,
// addresses or encoded words with GMime calls ensure_gmime() first.
//
// g_mime_init() keeps a plain counter and is not safe to call from two
// threads at once; this guard runs it exactly once, whichever thread comes
// first, and every later call returns at once. Safe from any thread.
#pragma once

namespace mq::mime {

void ensure_gmime();

}  // namespace mq::mime
