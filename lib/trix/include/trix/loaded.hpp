// What the program under test really loaded, as opposed to what its
// environment meant it to: the OpenGL libraries and the driver file among
// its mappings (read while it runs: they go with it), the implementation's
// version as that driver file holds it, and the libraries the dynamic linker
// or the implementation's loader refused, as they said on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trix
{

struct LoadedGl {
    // By path, as the kernel names the mapped file (" (deleted)" after one
    // replaced since it was loaded), sorted.
    std::vector<std::string> opengl; // libGL, libOpenGL, libGLX and its vendor's, libGLdispatch...
    std::vector<std::string> driver; // the DRI driver (NAME_dri.so), libgallium
    // The implementation's version as its GL_VERSION ends ("22.3.6"), read
    // from the driver file; empty where it holds none.
    std::string version;

    bool operator==(const LoadedGl &o) const
    {
        return opengl == o.opengl && driver == o.driver && version == o.version;
    }
};

// The OpenGL libraries and driver files among a process's mappings, given as
// /proc/PID/maps has them.
LoadedGl loaded_gl(std::string_view maps);

// The version the driver `file` holds for GL_VERSION; empty if it holds none
// or cannot be read. Each file is read once per process (by its device,
// inode, size and time), from any thread.
std::string implementation_version(const std::string &file);

// One line each, as the report, JUnit and the matrix show them: the driver
// files with the version ("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
// (version 22.3.6)"), and the OpenGL libraries by folder
// ("libGL.so.1.7.0 libGLX.so.0.0.0 in /usr/lib/x86_64-linux-gnu").
std::string driver_text(const LoadedGl &l);
std::string opengl_text(const LoadedGl &l);

// A library that was not loaded though the program's environment or its
// OpenGL implementation asked for it.
struct RefusedLibrary {
    std::string file;   // as the line names it
    std::string from;   // "LD_PRELOAD", "the program's libraries", "the OpenGL implementation"
    std::string reason; // "cannot open shared object file", "wrong ELF class: ELFCLASS32"
};

// Every such library in the program's standard error: the dynamic linker's
// "ERROR: ld.so: object 'X' from LD_PRELOAD cannot be preloaded (...)" and
// "error while loading shared libraries: X: ...", the implementation's
// loader's "failed to open NAME: X: ..." and any other line that says a
// shared object could not be opened.
std::vector<RefusedLibrary> refused_libraries(std::string_view err);

} // namespace trix
