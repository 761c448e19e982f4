// One matrix over many machines: which cases a shard runs, what it records
// about the whole it is a part of, and whether shards make that whole again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trix
{

// Shard `start` of `fraction`, both from 1 as GitLab's CI_NODE_INDEX and
// piglit-runner's --fraction-start: every fraction-th case from the
// start-th, in the order of the case list, so each case runs in exactly one
// shard whatever machine runs it.
struct Shard {
    int fraction = 1, start = 1;
    std::string chosen_by; // "--fraction", "CI_NODE_TOTAL and CI_NODE_INDEX", or "" for the whole

    bool holds(std::size_t index) const
    {
        return index % static_cast<std::size_t>(fraction) == static_cast<std::size_t>(start - 1);
    }
    bool whole() const { return fraction == 1; }
    std::string str() const; // "shard 2 of 3"
};

// From --fraction and --fraction-start (0: not given; either one given means
// the options choose, the other defaulting to 1), else from GitLab's
// CI_NODE_TOTAL and CI_NODE_INDEX (null or empty: not set), else the whole
// matrix. Throws std::invalid_argument naming the option or variable.
Shard choose_shard(int fraction, int start, const char *ci_node_total, const char *ci_node_index);

// FNV-1a (64 bits) of `text` as 16 hex digits: it tells case lists apart,
// which is all it is for.
std::string fingerprint(std::string_view text);

// What each shard's results.json says about the whole it is a part of.
struct ShardRecord {
    Shard shard;
    std::string case_list;          // fingerprint of the whole case list and its settings
    std::vector<std::string> names; // every case of the whole list, in its order
    std::string judge;              // what `tri-param-check --version` printed
};

// One shard as the merge reads it: its folder, its record, the cases it holds.
struct ShardPart {
    std::string dir;
    ShardRecord record;
    std::vector<std::string> cases;
};

// What keeps `parts` from being the whole matrix, a line each naming the
// folder, shard or case: a shard of another case list, another split or
// another judge; a shard given twice or missing; a case in two shards, in
// none, or in one it does not belong to. Empty when they are the whole.
std::vector<std::string> merge_problems(const std::vector<ShardPart> &parts);

} // namespace trix
