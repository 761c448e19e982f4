// The process groups this process has started (programs under test, X
// servers), so that a judge ended by Ctrl-C or a signal leaves none behind.
#pragma once

#include <sys/types.h>

namespace trix
{

// `sig` is what ends the group when this process is ended by a signal.
void own_group(pid_t pgid, int sig);
void disown_group(pid_t pgid);
// From now on SIGINT, SIGTERM and SIGHUP first end every group still owned,
// then end this process as they would have.
void end_groups_on_signals();

} // namespace trix
