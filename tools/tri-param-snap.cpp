// tri-param-snap: runs tri-param on a private Xvfb, prints its diagnostic
// lines, saves its first frame as a PNG, prints the PNG's path and ends the
// program with Escape. For machines with no display to look at.
#include "trix/frames.hpp"
#include "trix/xserver.hpp"

#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

// Hands status back so main can return the call directly: 0 with the text on stdout for --help, 2
// with it on stderr for a bad argument.
static int usage(const char *argv0, FILE *to, int status)
{
    fprintf(to, "usage: %s [--program PATH] [--png FILE] [-- ARGS...]\n", argv0);
    return status;
}

int main(int argc, char **argv)
{
    std::string program = TRI_PARAM_DEFAULT_PROGRAM;
    std::string png = "tri-param.png";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return usage(argv[0], stdout, 0);
        } else if ((a == "--program" || a == "--png") && i + 1 < argc) {
            (a == "--program" ? program : png) = argv[++i];
        } else if (a == "--") {
            // Everything after "--" is passed on unparsed, so "-- --help" gives args one entry,
            // "--help", instead of printing this usage.
            args.assign(argv + i + 1, argv + argc);
            break;
        } else {
            // A --program or --png given last, with no value after it, also lands here.
            fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], a.c_str());
            return usage(argv[0], stderr, 2);
        }
    }
    try {
        using namespace std::chrono_literals;
        // Locals are destroyed in reverse order, so proc goes first, then the connection, and the
        // server they depend on last.
        trix::Xvfb server;
        trix::XConnection x(server.display());
        trix::Process proc(program, args, {{"DISPLAY", server.display()}});
        // One deadline shared by the three waits below, so a slow start leaves less time for the
        // frame.
        auto deadline = trix::Clock::now() + 30s;
        Window w =
            x.wait_for_window("First Tri", proc.pid(), deadline, [&] { return proc.running(); });
        // The null test comes first so that wait_idle is not called without a window.
        if (!w || !trix::wait_idle(proc, x, w, deadline)) {
            fputs(proc.out().c_str(), stdout);
            fputs(proc.err().c_str(), stderr);
            auto e = proc.exit_info();
            fprintf(stderr, "%s: no frame from %s (%s)\n", argv[0], program.c_str(),
                    e ? e->describe().c_str() : "still running at the deadline");
            return 1;
        }
        auto frame = trix::wait_for_right_frame(proc, x, w, deadline);
        // Printed before the image check, so the diagnostics appear even when the window can't be
        // read.
        fputs(proc.out().c_str(), stdout);
        if (!frame.image) {
            fprintf(stderr, "%s: could not read the window\n", argv[0]);
            return 1;
        }
        trix::write_png(*frame.image, png);
        printf("saved the window (%dx%d) as %s\n", frame.image->width, frame.image->height,
               png.c_str());
        x.key(w, XK_Escape);
        // Escape gets its own 10 seconds, however much of the shared deadline is used up.
        auto e = proc.wait(10s);
        printf("tri-param ended: %s\n", e ? e->describe().c_str() : "did not end on Escape");
        return e ? 0 : 1;
    } catch (const std::exception &ex) {
        fprintf(stderr, "%s: %s\n", argv[0], ex.what());
        return 2;
    }
}
