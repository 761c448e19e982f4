// Whether a GLUT program has finished all it was asked to do.
#pragma once

#include <sys/types.h>

#include <optional>

namespace trix
{

// True when the main thread sleeps in select() on its X connection with
// nothing left to read. Nothing if that cannot be told here.
std::optional<bool> glut_idle(pid_t pid, int pidfd);

} // namespace trix
