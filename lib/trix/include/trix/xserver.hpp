// A private Xvfb server for one run, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace trix
{

class Server
{
  public:
    virtual ~Server() = default;
    virtual const std::string &display() const = 0;
};

std::unique_ptr<Server> start_server(const std::string &kind, int width, int height, int depth,
                                     std::chrono::milliseconds timeout);

class Xvfb : public Server
{
  public:
    // Starts Xvfb with -displayfd and waits until it names its display.
    // Throws std::runtime_error if it cannot be started or dies first.
    explicit Xvfb(const std::string &screen = "1024x768x24",
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~Xvfb(); // SIGTERM, then reaped
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    const std::string &display() const override { return display_; } // ":N"
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace trix
