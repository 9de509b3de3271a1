// The program's entry: the start path noted first, the run mode decided
// from the command line, the suite file and the data folder, then that one
// mode run to its end (see main.cpp for the modes).
#pragma once

#include <functional>

#include "suite/identity.h"
#include "suite/shell.h"

namespace mq::desktop {

// Runs the program for `argv` and answers its exit status. `shell_parts`
// gives the suite window shell's parts of hosted and local mode for the
// app; a build whose parts have no suite proxy ends those modes with a line
// saying so (exit status 1).
int RunProgram(int argc, char** argv, const std::function<suite::ShellParts(suite::App)>& shell_parts);

}  // namespace mq::desktop
