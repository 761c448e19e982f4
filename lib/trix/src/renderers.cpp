#include "trix/renderers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <link.h>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace trix
{

namespace
{

// Why the names are read from what is installed and not from what the
// implementation says: it says the same for a GALLIUM_DRIVER none of its
// drivers has as for one it has that cannot start here ("glx: failed to
// create drisw screen / failed to load driver: swrast" for llvmpip, for zink
// without Vulkan and for d3d12 off Windows alike), so its words cannot tell
// a typo. What is installed can:
// - its loader loads the driver NAME from NAME_dri.so in its search path (and
//   looks up __driDriverGetExtensions_NAME there): each such file is a driver;
// - on the software path (a display with no GPU driver, as Xvfb), swrast_dri.so
//   reads GALLIUM_DRIVER and compares it with the name of each rasteriser built
//   into it, so its code holds each of those names as a string. The names the
//   implementation has given them are below; a build without one (swr, gone
//   from recent ones) does not hold it. Where the swrast driver holds none of
//   them (its code kept in another library), all of them count: a name is
//   never refused on a guess.
constexpr const char *software[] = {"llvmpipe", "softpipe", "virpipe", "zink", "d3d12", "swr"};

std::string value_of(const std::map<std::string, std::string> &env, const char *name)
{
    if (auto it = env.find(name); it != env.end()) {
        return it->second;
    }
    const char *v = getenv(name);
    return v ? v : "";
}

std::vector<fs::path> split_path(const std::string &list)
{
    std::vector<fs::path> out;
    std::stringstream in(list);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (!dir.empty()) {
            out.emplace_back(dir);
        }
    }
    return out;
}

// Where the program's libGLX_mesa.so.0 would be: in its own LD_LIBRARY_PATH
// when one is set for it, else where the dynamic linker finds it for us.
std::optional<fs::path> glx_dir(const std::map<std::string, std::string> &env)
{
    if (auto it = env.find("LD_LIBRARY_PATH"); it != env.end()) {
        for (const auto &dir : split_path(it->second)) {
            std::error_code ec;
            if (fs::exists(dir / "libGLX_mesa.so.0", ec)) {
                return dir;
            }
        }
    }
    void *lib = dlopen("libGLX_mesa.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
        return std::nullopt;
    }
    std::optional<fs::path> dir;
    link_map *map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) {
        dir = fs::path(map->l_name).parent_path();
    }
    dlclose(lib);
    return dir;
}

// The folders the loader searches: LIBGL_DRIVERS_PATH (or the older
// LIBGL_DRIVERS_DIR), else its default: dri/ beside libGLX_mesa (the folder
// it was built for, and its ${ORIGIN}/dri), then /usr/lib/dri.
std::vector<fs::path> driver_dirs(const std::map<std::string, std::string> &env)
{
    std::string set = value_of(env, "LIBGL_DRIVERS_PATH");
    if (set.empty()) {
        set = value_of(env, "LIBGL_DRIVERS_DIR");
    }
    if (!set.empty()) {
        return split_path(set);
    }
    std::vector<fs::path> dirs;
    if (auto dir = glx_dir(env)) {
        dirs.push_back(*dir / "dri");
    }
    dirs.emplace_back("/usr/lib/dri");
    return dirs;
}

bool has_string(const std::string &bytes, const std::string &name)
{
    // As a whole string or the tail of a longer one: the linker stores
    // "zink" inside "mesa zink".
    return bytes.find(name + '\0') != std::string::npos;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// "a, b and c".
std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return out;
}

} // namespace

bool RendererNames::has(std::string_view name) const
{
    return std::binary_search(names.begin(), names.end(), std::string(name));
}

std::optional<RendererNames> installed_renderers(const std::map<std::string, std::string> &env)
{
    std::set<std::string> names;
    std::string where;
    std::optional<fs::path> swrast;
    for (const auto &dir : driver_dirs(env)) {
        std::error_code ec;
        bool any = false;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            const std::string tail = "_dri.so";
            if (file.size() > tail.size() &&
                file.compare(file.size() - tail.size(), tail.size(), tail) == 0) {
                names.insert(file.substr(0, file.size() - tail.size()));
                any = true;
                if (!swrast && file == "swrast_dri.so") {
                    swrast = it->path();
                }
            }
        }
        if (any) {
            where += (where.empty() ? "" : ":") + dir.string();
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    if (swrast) {
        std::ifstream in(*swrast, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        const bool holds_any = std::any_of(std::begin(software), std::end(software),
                                           [&](const char *n) { return has_string(bytes, n); });
        for (const char *n : software) {
            if (!holds_any || has_string(bytes, n)) {
                names.insert(n);
            }
        }
    }
    return RendererNames{{names.begin(), names.end()}, where};
}

std::optional<std::string> unknown_renderer(std::string_view asked, std::string_view got,
                                            const std::map<std::string, std::string> &env)
{
    if (asked.empty()) {
        return std::nullopt;
    }
    // A driver that loaded names itself first in GL_RENDERER ("llvmpipe
    // (LLVM 15.0.6, 256 bits)", "zink (...)"): one of a build of the
    // implementation that the folders read here do not hold is still there.
    const std::string first = lower(got.substr(0, got.find(' ')));
    if (!first.empty() && first == lower(asked)) {
        return std::nullopt;
    }
    const auto installed = installed_renderers(env);
    if (!installed || installed->has(asked)) {
        return std::nullopt;
    }
    return "GALLIUM_DRIVER=" + std::string(asked) +
           ": no driver of the OpenGL implementation has this name; it has " +
           listed(installed->names) + " (in " + installed->where + ")";
}

} // namespace trix
