// The standalone desktop's pieces linked into this program: the standalone
// proxy with its desktop session, the upload service and the chat file drop
// of the suite module. Until they are linked here, LinkedPieces answers
// nullptr and the program runs only the local core.
//
// Connecting them: a StandalonePieces whose OpenProxy opens the desktop
// session on the data folder and returns the proxy towards the upstream with
// it, whose UploadService builds the page-facing upload service (base
// address, the session's token at each call, no core token, 300 s), and
// whose StartChatFileDrop attaches the file drop to the window with the
// upstream and the session.
#include "desktop/standalone.h"

namespace mq::desktop {

std::unique_ptr<StandalonePieces> LinkedPieces() { return nullptr; }

}  // namespace mq::desktop
