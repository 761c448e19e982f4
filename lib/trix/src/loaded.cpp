/*
 * Finds which OpenGL libraries and drivers a process has mapped, reads a driver's version out of
 * its file, and picks from error output the libraries that could not be loaded. loaded_gl turns
 * the text of a Linux maps listing into two sorted lists, which driver_text and opengl_text put
 * into words. It leaves the version unset, so a caller that wants driver_text to show one has to
 * store it first, as implementation_version can supply it. That function keeps its results in a
 * cache shared between threads under a mutex.
 */
#include "trix/loaded.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace trix
{

namespace
{

// Linux appends this to a mapping's path once the file has been unlinked, so such a path no longer
// names the file that is mapped.
const std::string kDeleted = " (deleted)";

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string &s, const std::string &end)
{
    // The size test has to come first: with a shorter `s` the unsigned subtraction would wrap and
    // compare would throw.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The libraries an OpenGL program reaches the implementation through: the
// API's (libGL, libOpenGL, libGLES*, libEGL), the vendor-neutral dispatch's
// (libGLX, libGLdispatch), a vendor's (libGLX_NAME, libEGL_NAME) and the
// implementation's shared dispatch (libglapi). Not libGLU, libglut.
bool opengl_library(const std::string &name)
{
    static const std::regex re(
        R"(lib(GL|GLX|OpenGL|GLdispatch|glapi|EGL|GLESv1_CM|GLESv2)(_[A-Za-z0-9]+)?\.so(\.[0-9.]+)?)");
    // The whole name has to match: libGLX_mesa.so.0 passes as GLX plus a suffix, while libGLU.so.1
    // fails because its U starts neither a suffix nor ".so".
    return std::regex_match(name, re);
}

// A DRI driver (swrast_dri.so, iris_dri.so, libdril_dri.so), or the
// library that holds the drivers themselves where the DRI file is a stub.
bool driver_file(const std::string &name)
{
    return ends_with(name, "_dri.so") ||
           (name.rfind("libgallium", 0) == 0 && name.find(".so") != std::string::npos);
}

// A library usually has several mappings, one per segment, so the same path comes up repeatedly
// and is kept once.
void add(std::vector<std::string> &to, const std::string &path)
{
    if (std::find(to.begin(), to.end(), path) == to.end()) {
        to.push_back(path);
    }
}

// The version after the implementation's name at the end of GL_VERSION,
// where `at` points just past that name: "22.3.6", "24.1.0-devel (git-1a2b3c)",
// followed by the string's end.
std::string version_at(const char *at, const char *end)
{
    std::string run;
    // Stops at a NUL, at the end of the bytes or after 64 characters, which bounds the work when
    // the name turns up in unrelated data.
    for (; at < end && *at && run.size() < 64; ++at) {
        run += *at;
    }
    if (at >= end || *at) {
        return {}; // not a string of its own
    }
    static const std::regex re(
        R"([0-9]+\.[0-9]+(\.[0-9]+)?(-[0-9A-Za-z.]+)?( \(git-[0-9a-f]+\))?)");
    // The pattern must cover the whole run, so a string that goes on as "3D Graphics Library"
    // yields an empty result and version_in searches further.
    return std::regex_match(run, re) ? run : std::string();
}

std::string version_in(const std::string &file, const struct stat &st)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file takes the same path as a failed mapping.
    void *map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    // The mapping stays valid without the descriptor, so closing it here serves both the failure
    // and the success path.
    close(fd);
    if (map == MAP_FAILED) {
        return {};
    }
    // The implementation's GL_VERSION ends with its name and version; the
    // driver file holds that ending as a string of its own.
    static const char kName[] = "Mesa ";
    const size_t n = sizeof kName - 1;
    const char *begin = static_cast<const char *>(map), *end = begin + size;
    std::string version;
    for (const char *at = begin; version.empty() && at < end;) {
        // memmem takes explicit lengths and so searches past the NUL bytes in a binary, where
        // strstr would stop at the first.
        const void *hit = memmem(at, static_cast<size_t>(end - at), kName, n);
        if (!hit) {
            break;
        }
        at = static_cast<const char *>(hit) + n;
        version = version_at(at, end);
    }
    munmap(map, size);
    return version;
}

std::string trimmed(std::string s)
{
    // The cast matters: isspace is undefined for a negative char other than EOF, which bytes above
    // 127 can be.
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
    size_t start = 0;
    while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) {
        ++start;
    }
    return s.substr(start);
}

} // namespace

LoadedGl loaded_gl(std::string_view maps)
{
    LoadedGl l;
    std::istringstream in{std::string(maps)};
    for (std::string line; std::getline(in, line);) {
        // address perms offset dev inode, then the path, which may hold spaces.
        std::istringstream fields(line);
        std::string address, perms, offset, dev, inode;
        if (!(fields >> address >> perms >> offset >> dev >> inode)) {
            continue;
        }
        std::string path;
        // Reads the rest of the line, spaces included. Anonymous mappings leave the path empty and
        // ones like [heap] lack the leading slash; both are passed over.
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/') {
            continue;
        }
        // The suffix is dropped just for classifying, since neither name test would accept it; the
        // lists keep the path with the suffix, which implementation_version looks for.
        const std::string name = base_name(
            ends_with(path, kDeleted) ? path.substr(0, path.size() - kDeleted.size()) : path);
        // Drivers are tested first because a name such as libGL_dri.so would satisfy both tests.
        if (driver_file(name)) {
            add(l.driver, path);
        } else if (opengl_library(name)) {
            add(l.opengl, path);
        }
    }
    std::sort(l.opengl.begin(), l.opengl.end());
    std::sort(l.driver.begin(), l.driver.end());
    return l;
}

std::string implementation_version(const std::string &file)
{
    struct stat st;
    // A deleted path may by now name a different file, so its version could be the wrong one.
    // Files over 1 GiB are not scanned.
    if (ends_with(file, kDeleted) || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > (1LL << 30)) {
        return {};
    }
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    static std::mutex m;
    static std::map<Key, std::string> seen;
    // Identifies the file by device, inode, size and modification time, not by path: two links to
    // one file share an entry, and a replaced or rewritten file gets a new one.
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
        std::lock_guard<std::mutex> lock(m);
        if (auto it = seen.find(key); it != seen.end()) {
            return it->second;
        }
    }
    // The scan runs without the lock so that it does not hold up other threads. Two of them may
    // scan the same file at once and then store the same key. Empty results are remembered as
    // well.
    std::string version = version_in(file, st);
    std::lock_guard<std::mutex> lock(m);
    seen[key] = version;
    return version;
}

std::string driver_text(const LoadedGl &l)
{
    if (l.driver.empty()) {
        return "none among its mappings";
    }
    std::string text;
    for (const auto &d : l.driver) {
        text += (text.empty() ? "" : ", ") + d;
    }
    return text + (l.version.empty() ? "" : " (version " + l.version + ")");
}

std::string opengl_text(const LoadedGl &l)
{
    if (l.opengl.empty()) {
        return "none among its mappings";
    }
    // By folder, in the order the sorted paths give.
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto &p : l.opengl) {
        const auto slash = p.rfind('/');
        // Paths from loaded_gl start with a slash, so one is found; for a file in the root the
        // part before it would be empty. A path is compared with the last folder alone, so
        // grouping relies on the sorted order: /usr/lib/libEGL.so.1 and /usr/lib/libGL.so.1 become
        // "libEGL.so.1 libGL.so.1 in /usr/lib".
        const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        if (folders.empty() || folders.back().first != dir) {
            folders.push_back({dir, ""});
        }
        folders.back().second += (folders.back().second.empty() ? "" : " ") + p.substr(slash + 1);
    }
    std::string text;
    for (const auto &[dir, names] : folders) {
        text += (text.empty() ? "" : "; ") + names + " in " + dir;
    }
    return text;
}

// Takes the lines in order and keeps repeats. The specific messages are tried before the general
// "cannot open" one, because their lines often contain that text too and would lose their source.
// The plain find before each regex spares ordinary lines the costlier search.
std::vector<RefusedLibrary> refused_libraries(std::string_view err)
{
    static const std::regex preload(
        R"(ERROR: ld\.so: object '(.+)' from (.+) cannot be preloaded \((.*)\): ignored\.?)");
    static const std::regex needed(R"(error while loading shared libraries: (.+?): (.+)$)");
    static const std::regex loader(
        R"(MESA-LOADER: failed to open [^:]+: (.+?): (.+?)(?: \(search paths .*)?$)");
    static const std::string kCannotOpen = ": cannot open shared object file";
    std::vector<RefusedLibrary> refused;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string_view::npos) {
            end = err.size();
        }
        const std::string line(err.substr(at, end - at));
        at = end + 1;
        std::smatch m;
        if (line.find("cannot be preloaded") != std::string::npos &&
            std::regex_search(line, m, preload)) {
            refused.push_back({m[1], m[2], m[3]});
        } else if (line.find("error while loading shared libraries") != std::string::npos &&
                   std::regex_search(line, m, needed)) {
            refused.push_back({m[1], "the program's libraries", trimmed(m[2])});
        } else if (line.find("MESA-LOADER: failed to open") != std::string::npos &&
                   std::regex_search(line, m, loader)) {
            refused.push_back({m[1], "the OpenGL implementation", trimmed(m[2])});
        } else if (auto c = line.find(kCannotOpen); c != std::string::npos) {
            // Whoever said it, the file stands just before, after a ": " of its own.
            const auto colon = c == 0 ? std::string::npos : line.rfind(": ", c - 1);
            const size_t from = colon == std::string::npos ? 0 : colon + 2;
            refused.push_back(
                {trimmed(line.substr(from, c - from)), "", trimmed(line.substr(c + 2))});
        }
    }
    return refused;
}

} // namespace trix
