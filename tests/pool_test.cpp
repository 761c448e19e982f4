// The suite's shared servers (tests/fixtures/pool-server.cpp): a server is
// lent again only while it is as a fresh one would be, and none outlives
// what its keeper was told to watch, or a stop.
#include "support/harness.hpp"
#include "support/poll.hpp"
#include "support/pool.hpp"

#include "trix/process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// A keeper of id 0 in a directory of this test's own, watching `watched`.
struct Keeper {
    explicit Keeper(const std::string &name, pid_t watched)
        : dir(harness::kArtifacts + "/pool-test." + name)
    {
        fs::remove_all(dir);
        fs::create_directories(dir);
        proc = std::make_unique<trix::Process>(
            TRI_POOL_SERVER_PATH, std::vector<std::string>{dir, "0", std::to_string(watched)});
    }
    std::string log() const
    {
        std::ostringstream s;
        s << proc->err();
        return s.str();
    }
    std::string dir;
    std::unique_ptr<trix::Process> proc;
};

// A lend from `k`: the open connection (the lend lasts while it does) and
// the server lent; no server if the keeper did not lend one.
struct Lend {
    int fd = -1;
    std::unique_ptr<trix::LentServer> server;
    std::string answer;
    ~Lend()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::unique_ptr<Lend> lend(const Keeper &k)
{
    auto l = std::make_unique<Lend>();
    const std::string sock = k.dir + "/0.sock";
    const bool connected = harness::poll_until(
        [&] {
            if (l->fd < 0) {
                l->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            }
            return pool::detail::connect_to(l->fd, sock);
        },
        30s);
    if (!connected) {
        ADD_FAILURE() << "the keeper never listened on " << sock << ": " << k.log();
        return l;
    }
    EXPECT_EQ(send(l->fd, "lend\n", 5, MSG_NOSIGNAL), 5);
    l->answer = pool::detail::read_line(l->fd, trix::Clock::now() + 60s);
    if (l->answer.rfind("lent ", 0) == 0) {
        l->server = std::make_unique<trix::LentServer>(l->answer.substr(5));
    } else {
        ADD_FAILURE() << "not lent: " << l->answer << "\n" << k.log();
    }
    return l;
}

// Viewable children of the root: a fresh server has none.
int shown(const trix::Server &s)
{
    trix::XConnection x(s.display(), s.xauthority());
    Window root = DefaultRootWindow(x.get()), parent = 0, *kids = nullptr;
    unsigned n = 0;
    int count = 0;
    if (XQueryTree(x.get(), root, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            count += XGetWindowAttributes(x.get(), kids[i], &a) && a.map_state == IsViewable;
        }
        XFree(kids);
    }
    return count;
}

bool answers(const trix::Server &s)
{
    std::string why;
    return s.answers(trix::Clock::now() + 2s, why);
}

} // namespace

TEST(Pool, LendsAServerAgainOnlyWhileItIsClean)
{
    Keeper k("clean", getpid());
    std::string display, xauthority;
    {
        auto first = lend(k);
        ASSERT_TRUE(first->server);
        EXPECT_EQ(first->server->screen().width, trix::screen_for(harness::kWindow).width);
        display = first->server->display();
        xauthority = first->server->xauthority();
    }
    // Left as it was found: the same server again.
    auto second = lend(k);
    ASSERT_TRUE(second->server);
    EXPECT_EQ(second->server->display(), display);
    EXPECT_EQ(second->server->xauthority(), xauthority);

    // A client that outlives its test, with a window mapped.
    auto left = std::make_unique<trix::XConnection>(display, xauthority);
    Window w =
        XCreateSimpleWindow(left->get(), DefaultRootWindow(left->get()), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(left->get(), w);
    left->sync();
    ASSERT_EQ(shown(*second->server), 1);
    second.reset();

    auto third = lend(k);
    ASSERT_TRUE(third->server);
    EXPECT_EQ(shown(*third->server), 0) << "a window of the test before was lent on";
    EXPECT_NE(k.log().find("in place of the one kept: the case before left 1 client(s) and 1 "
                           "window(s)"),
              std::string::npos)
        << k.log();
    left.reset();
}

TEST(Pool, NoServerOutlivesAStopOrWhatItsKeeperWatches)
{
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "the watched process ended");
        trix::Process watched("sleep", {"1000"});
        Keeper k(stop ? "stop" : "watched", watched.pid());
        auto l = lend(k);
        ASSERT_TRUE(l->server);
        const trix::LentServer server(l->answer.substr(5));
        l.reset();
        if (stop) {
            trix::Process stopper(TRI_POOL_SERVER_PATH, {"stop", k.dir});
            auto e = stopper.wait(60s);
            ASSERT_TRUE(e && e->is_status(0)) << stopper.err();
            // Stopped once answered: the server is gone already.
            EXPECT_FALSE(answers(server));
        } else {
            watched.terminate(trix::Process::kTeardownGrace);
        }
        auto e = k.proc->wait(30s);
        ASSERT_TRUE(e) << "the keeper outlived its " << (stop ? "stop" : "watched process");
        EXPECT_TRUE(e->is_status(0)) << e->describe() << "\n" << k.log();
        EXPECT_FALSE(answers(server));
        EXPECT_FALSE(fs::exists(k.dir + "/0.sock"));
    }
}
