#include "trix/groups.hpp"

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace trix
{

namespace
{

// Fixed and lock-free: the signal handler reads it.
constexpr int kGroups = 256;
std::atomic<pid_t> groups[kGroups];
std::atomic<int> signals[kGroups];

void on_signal(int sig)
{
    for (int i = 0; i < kGroups; ++i) {
        pid_t g = groups[i].load();
        int with = signals[i].load();
        if (g > 0) {
            kill(-g, with ? with : SIGKILL);
        }
    }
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
