// Small wrappers over operating-system calls that have no portable standard
// form, so callers stay free of platform headers.
#pragma once

#include <string>

namespace mq::os {

// The machine's host name; empty when the system gives none.
std::string hostname();

}  // namespace mq::os
