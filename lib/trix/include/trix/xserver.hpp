// Private X servers for one run, each on a display number it picks itself:
// Xvfb, or a headless Weston compositor with Xwayland. Each admits only
// clients that hold its own fresh MIT-MAGIC-COOKIE-1.
#pragma once

#include "trix/scene.hpp"
#include "trix/size.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trix
{

// The screen a private server gets for a window of `window`'s size: at least
// 1024x768 and room for the window and a window manager's frame around it.
// Throws std::invalid_argument for a size X cannot have (not 1..32767).
Size screen_for(Size window);

class Server
{
  public:
    // Stops the server's whole process group: SIGTERM, up to stop_grace for
    // it to end, then SIGKILL.
    virtual ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    static constexpr std::chrono::milliseconds stop_grace{2000};

    const std::string &display() const { return display_; } // ":N"
    virtual const char *name() const = 0;                   // "xvfb", "weston"
    Size screen() const { return screen_; }
    int depth() const { return depth_; }
    // The last `max` bytes the server (and, for Weston, Xwayland) logged.
    std::string log(std::size_t max = 4096) const;
    // The Xauthority file with the server's cookie, in a directory (mode
    // 0700) of this process's own that goes with the server.
    const std::string &xauthority() const { return xauthority_; }
    // What a client of this server needs in its environment: DISPLAY and
    // XAUTHORITY.
    std::map<std::string, std::string> client_env() const;
    // The server's process has ended (never, for a server lent by another).
    virtual bool ended() const;
    // A new client holding the cookie is answered (its connection setup
    // replied to) before `deadline`; else false with why.
    bool answers(std::chrono::steady_clock::time_point deadline, std::string &why) const;

  protected:
    Server() = default;
    // Forks a child in a process group of its own that runs `argv` (argv[0]
    // a full path) with `envp`, stdout and stderr into the log, `pass_fd` (if
    // not -1) left open across exec. With `supervised`, the child is a small
    // supervisor that runs the program, reaps every process it leaves behind
    // and then removes those paths, so that the child's end means all of them
    // are gone.
    void spawn(const std::vector<std::string> &argv, const std::vector<std::string> &envp,
               int pass_fd = -1, const std::vector<std::string> *supervised = nullptr);
    // Waits for the child's end until `deadline`; true if it ended.
    bool wait_end(std::chrono::steady_clock::time_point deadline);
    // Idempotent; what the destructor does.
    void stop();
    // Throws std::runtime_error with `what` and the log's tail; stops first.
    [[noreturn]] void fail(const std::string &what);
    // Writes a fresh cookie to `dir`/Xauthority; with `own_dir`, `dir` is the
    // server's to remove with it (also when this process is ended by a
    // signal).
    void make_cookie(const std::string &dir, bool own_dir);

    pid_t child_ = -1; // leader of the process group
    int pidfd_ = -1;
    int exit_status_ = -1; // the child's wait status once it has ended
    int log_fd_ = -1;
    std::string display_;
    Size screen_;
    int depth_ = 24;
    std::string cookie_; // its 16 bytes
    std::string xauthority_;
    std::string auth_dir_; // removed by the destructor, if set
};

// Xvfb with -displayfd. Depth 24, 16 (5/6/5 visuals) or 30 (10 bits per
// channel); anything else is std::invalid_argument.
class Xvfb : public Server
{
  public:
    explicit Xvfb(Size window = {scene::width, scene::height}, int depth = 24,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    const char *name() const override { return "xvfb"; }
};

enum class Renderer { Auto, Pixman, Gl };

// A headless Weston with Xwayland, with a runtime directory and Wayland
// socket of its own (never the user's). Auto uses the GL renderer where a
// render node (/dev/dri/renderD*) exists, so X clients can reach the GPU
// through Xwayland's glamor, and pixman elsewhere. Xwayland's root has depth
// 24 only.
class Weston : public Server
{
  public:
    explicit Weston(Size window = {scene::width, scene::height}, int depth = 24,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    Renderer renderer = Renderer::Auto);
    ~Weston() override;
    const char *name() const override { return "weston"; }
    Renderer renderer() const { return renderer_; }
    const std::string &runtime_dir() const { return runtime_dir_; }

  private:
    void remove_runtime_dir();
    Renderer renderer_;
    std::string runtime_dir_;
    int keeper_ = -1; // an X connection that keeps Xwayland from ending
};

// A private server that another process of the caller's started and keeps
// (the matrix's, for a worker's cases), described by a JSON file that
// process wrote: {"kind", "display", "xauthority", "depth", "screen": [W, H],
// "runtime_dir"}. Used as it is, never stopped. Throws std::runtime_error
// for a file that cannot be read or does not describe a server.
class LentServer : public Server
{
  public:
    explicit LentServer(const std::string &description);
    const char *name() const override { return kind_.c_str(); }
    bool ended() const override { return false; }
    const std::string &runtime_dir() const { return runtime_dir_; }

  private:
    std::string kind_, runtime_dir_;
};

// The description a LentServer reads, of `server`, written to `path`.
void describe_server(const Server &server, const std::string &path);

// "pixman", "gl" or "auto".
const char *renderer_name(Renderer r);
// The renderer named; std::invalid_argument for another name.
Renderer renderer_from_name(const std::string &name);
// True where a GPU render node exists.
bool have_render_node();

// kind is "xvfb" or "weston"; std::invalid_argument for another kind, a bad
// size or a depth the kind cannot have; std::runtime_error if the server
// cannot be started within `timeout`.
std::unique_ptr<Server> start_server(const std::string &kind, Size window, int depth = 24,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                     Renderer renderer = Renderer::Auto);

} // namespace trix
