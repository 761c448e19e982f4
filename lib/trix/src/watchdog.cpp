#include "trix/watchdog.hpp"

#include "trix/xwindow.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace trix
{

namespace
{

constexpr auto kEvery = std::chrono::milliseconds(250);

} // namespace

Watchdog::Watchdog(const std::string &display, const std::string &xauthority, int watched_fd,
                   Clock::time_point deadline)
    : watched_(watched_fd), deadline_(deadline.time_since_epoch().count())
{
    probe_ = open_display(display, xauthority);
    if (!probe_) {
        throw std::runtime_error("cannot open X display " + display + " for the watchdog");
    }
    fd_ = ConnectionNumber(probe_);
    thread_ = std::thread([this] { loop(); });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // The probe's requests were written past Xlib, whose sequence numbers no
    // longer match the server's: closing through Xlib would wait for replies
    // it miscounts. The socket is closed; the small Display is left.
    close(fd_);
}

void Watchdog::deadline(Clock::time_point d)
{
    deadline_ = d.time_since_epoch().count();
}

void Watchdog::loop()
{
    // GetInputFocus: opcode 43, length 1 (four bytes), in the byte order
    // Xlib chose for the connection, the machine's own; its reply is 32 bytes.
    const std::uint8_t opcode = 43, pad = 0;
    const std::uint16_t length = 1;
    unsigned char request[4];
    std::memcpy(request, &opcode, 1);
    std::memcpy(request + 1, &pad, 1);
    std::memcpy(request + 2, &length, 2);
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
        // No SIGPIPE if the server has gone: the judge may be ending on a signal.
        if (send(fd_, request, sizeof request, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof request)) {
            return; // the server is gone: the watched connection says so itself
        }
        const auto sent = Clock::now();
        std::size_t got = 0;
        while (!stop_ && got < 32) {
            lock.unlock();
            pollfd p{fd_, POLLIN, 0};
            int n = poll(&p, 1, 100);
            lock.lock();
            if (n > 0) {
                unsigned char buf[64];
                ssize_t r = read(fd_, buf, sizeof buf);
                if (r <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(r);
                continue;
            }
            const auto now = Clock::now();
            const Clock::time_point due{Clock::duration(deadline_.load())};
            if (now - sent >= kStall && now >= due) {
                silence_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent);
                fired_ = true;
                shutdown(watched_, SHUT_RDWR);
                return;
            }
        }
        cv_.wait_for(lock, kEvery, [&] { return stop_; });
    }
}

} // namespace trix
