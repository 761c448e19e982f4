// Files written whole or not at all. Every file the tools write (PNGs,
// JSON, JUnit, reports) goes through here: into a temporary name in its own
// folder, renamed over its name once complete, so that a full disk, a crash
// or a signal never leaves a partial or empty file where a reader looks.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace trix
{

// A file that could not be written, and the system's words for why.
struct OutputError : std::runtime_error {
    OutputError(const std::string &file, const std::string &error)
        : std::runtime_error("cannot write " + file + ": " + error), file(file), error(error)
    {
    }
    std::string file, error;
};

// Writes `bytes` as `path`, replacing what was there. Throws OutputError;
// then no temporary file is left, nor an older file at `path` (which would
// pass for this one).
void write_whole(const std::string &path, std::string_view bytes);

} // namespace trix
