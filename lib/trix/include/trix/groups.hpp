// The process groups this process has started (programs under test, X
// servers), so that a judge ended by Ctrl-C or a signal leaves none behind;
// and the paths it must not leave behind either (a server's cookie).
#pragma once

#include <sys/types.h>

#include <string>

namespace trix
{

// `sig` is what ends the group when this process is ended by a signal.
void own_group(pid_t pgid, int sig);
void disown_group(pid_t pgid);
// A file or an empty directory removed when this process is ended by a
// signal; removed in the order owned, so a directory's files come first.
void own_path(const std::string &path);
void disown_path(const std::string &path);
// From now on SIGINT, SIGTERM and SIGHUP first end every group still owned
// and remove every path, then end this process as they would have. And
// however this process ends, even by SIGKILL, a watcher (a process of its
// own, outside this one's group, started here) then ends every group still
// owned and removes every path still owned: a group with the signal it was
// owned with and, given a few seconds to clean up after itself, SIGKILL to
// whatever is left of it. Call it first thing in main, before any thread.
void end_groups_on_signals();

} // namespace trix
