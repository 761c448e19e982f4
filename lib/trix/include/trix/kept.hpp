// A private server kept across the cases one worker runs (the matrix's),
// each case's judge given it through a description file (tri-param-check
// --kept-server). It is reused while the next case needs a server of the same
// kind, depth and screen and it is as a fresh one would be: running,
// answering, the screen its size, no client and no window left from the case
// before. Else a fresh one is started, and why is said.
#pragma once

#include "trix/xserver.hpp"

#include <memory>
#include <string>

namespace trix
{

class KeptServer
{
  public:
    KeptServer(); // a private directory for the description
    ~KeptServer();
    KeptServer(const KeptServer &) = delete;
    KeptServer &operator=(const KeptServer &) = delete;

    // The server for a case that needs `kind` with a window up to `largest`
    // at `depth`: the kept one, or a fresh one. `why_fresh` says why a fresh
    // one replaced the one kept; empty where it was reused or the first.
    // Throws as start_server does.
    const Server &for_case(const std::string &kind, Size largest, int depth,
                           std::string &why_fresh);
    // The file that describes the server for_case() gave.
    const std::string &description() const { return file_; }
    // Not to be used again: the case found it lost, or its judge ended badly.
    void spoil(const std::string &why);

    int started() const { return started_; }
    int replaced() const { return replaced_; } // started in place of one kept but unfit

  private:
    struct Census {
        int clients = 0;   // X-Resource clients, this probe's own included
        int shown = 0;     // viewable children of the root
        Size screen{};     // the root's size now
        std::string error; // why none could be taken
    };
    Census census() const;
    bool clean(std::string &why) const;

    std::unique_ptr<Server> server_;
    Census fresh_; // right after it started
    std::string dir_, file_, spoiled_;
    int started_ = 0, replaced_ = 0;
};

} // namespace trix
