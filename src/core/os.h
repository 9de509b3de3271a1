// Small wrappers over operating-system calls that have no portable standard
// form, so callers stay free of platform headers.
#pragma once

#include <cstddef>
#include <string>

namespace mq::os {

// The machine's host name; empty when the system gives none.
std::string hostname();

// Hints that [data, data + size) is about to be filled and is large: where
// the system supports it the range is backed by huge pages, so filling it
// takes far fewer page faults. Only whole pages inside the range are
// touched by the hint; contents and size are unchanged. Does nothing for
// small ranges or where there is no such hint.
void advise_large_buffer(void* data, size_t size);

}  // namespace mq::os
