// A private Xvfb server for one run, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace trix
{

class Xvfb
{
  public:
    // Starts Xvfb with -displayfd and waits until it names its display.
    // Throws std::runtime_error if it cannot be started or dies first.
    explicit Xvfb(const std::string &screen = "1024x768x24",
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~Xvfb(); // SIGTERM, then reaped
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    const std::string &display() const { return display_; } // ":N"
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace trix
