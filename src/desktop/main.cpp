// mailquill-desktop: the program of the five desktop apps. The app comes
// from the name the executable was started under (MailQuill, CalendarQuill,
// NoteQuill, ContactQuill, ChatQuill: links to this program) and is replaced
// by "--app NAME". One run mode per process (see suite/run_mode.h):
//
//   --core                 the shared local core of the suite: serves the
//                          server on a loopback port for the suite windows of
//                          local mode and stops after a minute without
//                          requests
//   --suite-hosted URL     a suite window on that hosted instance
//   (suite file "hosted")  a suite window on the file's instance
//   (suite file "local")   a suite window on the local core, started on
//                          demand; the chat app runs the standalone desktop
//   (other suite file)     the standalone desktop: the whole server in this
//                          process on a loopback port, shown in the main
//                          window
//   (no suite file)        the standalone desktop when the data folder holds
//                          local data, else the first-run chooser
//   --update-apply-test    the update hand-off's self-test: stages the apply
//                          script with a test installer and a relaunch
//                          wrapper, launches it and exits
//   --update-relaunched    the self-test's relaunch step: writes its marker
//                          into the suite folder and exits
//
// Every fatal start-up failure ends the process with its log line and exit
// status 1; lines before logging is set up go to standard error.
//
// Tuning of the core's idle shutdown (tests): MQ_CORE_IDLE_MS, the time
// without requests before it stops (default 60000), and MQ_CORE_WATCH_MS,
// how often it looks (default 5000).
#include "desktop/entry.h"
#include "desktop/shell_parts.h"

int main(int argc, char** argv) { return mq::desktop::RunProgram(argc, argv, mq::desktop::SuiteShellParts); }
