// The renderer names the installed OpenGL implementation has: a
// GALLIUM_DRIVER that none of its drivers has (a typo) is bad input, while
// one it has that cannot load here is a skip.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trix
{

struct RendererNames {
    std::vector<std::string> names; // sorted, each once
    std::string where;              // the driver folders they were read from

    bool has(std::string_view name) const;
};

// The names of the drivers the OpenGL implementation's loader would find for
// a program whose environment is the inherited one with `env` set over it
// (LIBGL_DRIVERS_PATH, LD_LIBRARY_PATH): each NAME_dri.so in its search path,
// and the software path's GALLIUM_DRIVER names that its swrast driver has.
// Nothing where no driver is found there (another implementation): then no
// name can be told to be missing.
std::optional<RendererNames> installed_renderers(const std::map<std::string, std::string> &env);

// The cause's words when GALLIUM_DRIVER=`asked` names no installed driver,
// naming the ones that do exist; nothing when it names one, when the
// program's GL_RENDERER (`got`) shows the driver itself, or when the names
// cannot be known.
std::optional<std::string> unknown_renderer(std::string_view asked, std::string_view got,
                                            const std::map<std::string, std::string> &env);

} // namespace trix
