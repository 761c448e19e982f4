#include "trix/groups.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace trix
{

namespace
{

// Fixed and lock-free: the signal handler reads it.
constexpr int kGroups = 256;
std::atomic<pid_t> groups[kGroups];
std::atomic<int> signals[kGroups];

// A slot is written only while free -> writing, and read by the handler only
// once it has taken it (set -> taken), so the handler never sees half a path.
enum Slot { kFree, kWriting, kSet, kTaken };
constexpr int kPaths = 64;
char paths[kPaths][PATH_MAX];
std::atomic<int> path_state[kPaths];

void remove_paths()
{
    bool taken[kPaths] = {};
    for (int i = 0; i < kPaths; ++i) {
        int set = kSet;
        taken[i] = path_state[i].compare_exchange_strong(set, kTaken);
    }
    // Files first, then the directories they were in, whatever the order owned.
    for (int i = 0; i < kPaths; ++i) {
        if (taken[i]) {
            unlink(paths[i]);
        }
    }
    for (int i = 0; i < kPaths; ++i) {
        if (taken[i]) {
            rmdir(paths[i]);
        }
    }
}

void on_signal(int sig)
{
    for (int i = 0; i < kGroups; ++i) {
        pid_t g = groups[i].load();
        int with = signals[i].load();
        if (g > 0) {
            kill(-g, with ? with : SIGKILL);
        }
    }
    remove_paths();
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void own_group(pid_t pgid, int sig)
{
    for (int i = 0; i < kGroups; ++i) {
        pid_t free = 0;
        if (groups[i].compare_exchange_strong(free, pgid)) {
            signals[i].store(sig);
            return;
        }
    }
}

void disown_group(pid_t pgid)
{
    for (auto &g : groups) {
        pid_t mine = pgid;
        if (g.compare_exchange_strong(mine, 0)) {
            signals[&g - groups].store(0);
            return;
        }
    }
}

void own_path(const std::string &path)
{
    if (path.empty() || path.size() >= PATH_MAX) {
        return;
    }
    for (int i = 0; i < kPaths; ++i) {
        int free = kFree;
        if (path_state[i].compare_exchange_strong(free, kWriting)) {
            memcpy(paths[i], path.c_str(), path.size() + 1);
            path_state[i].store(kSet);
            return;
        }
    }
}

void disown_path(const std::string &path)
{
    for (int i = 0; i < kPaths; ++i) {
        if (path_state[i].load() == kSet && path == paths[i]) {
            int set = kSet;
            path_state[i].compare_exchange_strong(set, kFree);
            return;
        }
    }
}

void end_groups_on_signals()
{
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace trix
