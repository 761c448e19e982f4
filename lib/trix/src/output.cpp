#include "trix/output.hpp"

#include "trix/groups.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trix
{

namespace
{

// All of `bytes` to `fd`; 0, or the error.
int write_all(int fd, std::string_view bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : ENOSPC;
        }
        at += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

void write_whole(const std::string &given, std::string_view bytes)
{
    struct stat st {
    };
    if (stat(given.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A device or a pipe (/dev/stdout, a FIFO a script reads): written
        // as it is, never replaced.
        const int fd = open(given.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        int e = fd < 0 ? errno : write_all(fd, bytes);
        if (fd >= 0 && close(fd) != 0 && e == 0) {
            e = errno;
        }
        if (e != 0) {
            throw OutputError(given, strerror(e));
        }
        return;
    }
    // Through a symbolic link, the file it names is the one replaced.
    std::string path = given;
    if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (realpath(given.c_str(), real)) {
            path = real;
        }
    }
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(dir.size());
    if (base.empty()) {
        throw OutputError(path, strerror(EISDIR));
    }
    auto fail = [&](int e) {
        // What is there now is not this output: nothing is better.
        if (e != EISDIR) {
            unlink(path.c_str());
        }
        throw OutputError(given, strerror(e));
    };
    // Hidden, in the same folder (rename works within a file system only),
    // and short enough for any name's.
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        unsigned char r[4] = {};
        (void)!getrandom(r, sizeof r, GRND_NONBLOCK);
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
        tmp = dir + "." + base.substr(0, 200) + suffix + ".part";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || tries > 100)) {
            fail(errno);
        }
    }
    // Removed should this process be ended while it writes.
    own_path(tmp);
    auto give_up = [&](int e) {
        if (fd >= 0) {
            close(fd);
        }
        unlink(tmp.c_str());
        disown_path(tmp);
        fail(e);
    };
    if (const int e = write_all(fd, bytes)) {
        give_up(e);
    }
    // Some file systems (NFS, a quota) say only at close that it did not fit.
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) {
        give_up(errno);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        give_up(errno);
    }
    disown_path(tmp);
}

} // namespace trix
