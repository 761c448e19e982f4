// Xlib waits for a reply for ever: a server that stops answering (stopped,
// wedged) would hold the judge past any deadline. The watchdog asks the
// server for a reply of its own, on a connection of its own, and once the
// deadline has passed with no answer for a while it shuts the watched
// connection down, so that the waiting call fails as a lost connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct _XDisplay;

namespace trix
{

class Watchdog
{
  public:
    using Clock = std::chrono::steady_clock;
    // How long the server may leave a probe unanswered past the deadline.
    static constexpr std::chrono::milliseconds kStall{1000};

    // Watches `watched_fd`, a connection to `display`. Throws
    // std::runtime_error if the display cannot be opened for the probe.
    Watchdog(const std::string &display, const std::string &xauthority, int watched_fd,
             Clock::time_point deadline);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void deadline(Clock::time_point d);
    // The server stopped answering and the watched connection was shut down.
    bool fired() const { return fired_; }
    // How long the last probe had gone unanswered when it fired.
    std::chrono::milliseconds silence() const { return silence_; }

  private:
    void loop();

    _XDisplay *probe_ = nullptr;
    int fd_ = -1;
    int watched_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<bool> fired_{false};
    std::chrono::milliseconds silence_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace trix
