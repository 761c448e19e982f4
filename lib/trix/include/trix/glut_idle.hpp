// Whether a GLUT program is idle in its event loop, told from outside it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace trix
{

// True when the main thread of `pid` (or of the one program a launcher such
// as `apitrace trace` waits for) sleeps in select() on its X connection with
// nothing left to read: every event sent to it has been handled, and any
// drawing it caused is done. False if it is busy or has ended (`pidfd`, a
// pidfd of `pid`, is readable). Nothing if that cannot be told on this
// system (no /proc access), in which case callers fall back to waiting for a
// stable image.
std::optional<bool> glut_idle(pid_t pid, int pidfd);

// True when that main thread sleeps waiting on its X connection alone, with
// nothing left to read: in GLUT's loop, or in Xlib waiting for one event (as
// GLUT does for the map of a window it makes). Only the X server can wake it.
std::optional<bool> waits_on_x(pid_t pid, int pidfd);

// True when no thread of `pid` is running or in uninterruptible sleep: a
// driver's own thread may still be drawing after the main one went back to
// its loop. Nothing if /proc cannot be read.
std::optional<bool> threads_wait(pid_t pid);

// The whole of a small file under /proc; empty if it cannot be read (the
// process has ended).
std::string proc_file(const std::string &path);

} // namespace trix
