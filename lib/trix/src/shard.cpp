/*
 * Decides which shard of a case list a run takes, and checks that the folders of finished shards
 * fit back together into one whole. choose_shard turns the arguments or GitLab's variables into a
 * Shard, throwing std::invalid_argument on a bad choice. merge_problems reports by message
 * instead: it first compares each part with the first one, then looks for missing or repeated
 * shards, then follows the cases by their position in the list. Shards count from 1 and positions
 * from 0, so the case at position i belongs to shard i % n + 1.
 */
#include "trix/shard.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace trix
{

namespace
{

// A whole positive number and nothing else, or 0.
int positive(std::string_view text)
{
    // from_chars skips no spaces and takes no plus sign, so " 4" and "+4" give 0. "4x" stops short
    // of the end, "-4" fails the sign test, and a number too big for int sets ec; these give 0
    // too.
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

std::string of_n(int k, int n)
{
    return "shard " + std::to_string(k) + " of " + std::to_string(n);
}

// Up to a few names, for a message that must stay one line.
std::string some(const std::vector<std::string> &names)
{
    // Six names a to f come out as "a, b, c, d and 2 more"; no names give an empty string.
    std::string out;
    const size_t shown = std::min<size_t>(names.size(), 4);
    for (size_t i = 0; i < shown; ++i) {
        out += (i ? ", " : "") + names[i];
    }
    if (names.size() > shown) {
        out += " and " + std::to_string(names.size() - shown) + " more";
    }
    return out;
}

} // namespace

std::string Shard::str() const
{
    return of_n(start, fraction);
}

// Zero means "not given" for both numbers, and a null or empty variable counts as unset. Either
// number being nonzero makes the arguments win, and the variables are then not looked at.
Shard choose_shard(int fraction, int start, const char *ci_node_total, const char *ci_node_index)
{
    Shard s;
    if (fraction != 0 || start != 0) {
        // The number left out becomes 1. A fraction of 4 alone means shard 1 of 4, while a start
        // of 2 alone means shard 2 of 1 and is refused below.
        s.fraction = fraction != 0 ? fraction : 1;
        s.start = start != 0 ? start : 1;
        s.chosen_by = "--fraction";
        if (s.fraction < 1) {
            throw std::invalid_argument("--fraction: expected 1 or more, not " +
                                        std::to_string(s.fraction));
        }
        if (s.start < 1 || s.start > s.fraction) {
            throw std::invalid_argument("--fraction-start: expected 1 to " +
                                        std::to_string(s.fraction) + " (the --fraction), not " +
                                        std::to_string(s.start));
        }
        return s;
    }
    const bool total = ci_node_total && *ci_node_total, index = ci_node_index && *ci_node_index;
    if (!total && !index) {
        return s;
    }
    if (!total || !index) {
        throw std::invalid_argument(
            std::string(total ? "CI_NODE_TOTAL is set without CI_NODE_INDEX"
                              : "CI_NODE_INDEX is set without CI_NODE_TOTAL") +
            ": GitLab's parallel: sets both; set both or neither, or give --fraction");
    }
    s.fraction = positive(ci_node_total);
    s.start = positive(ci_node_index);
    s.chosen_by = "CI_NODE_TOTAL and CI_NODE_INDEX";
    // The total is checked first because the index check and its message use it as the upper
    // bound.
    if (s.fraction == 0) {
        throw std::invalid_argument("CI_NODE_TOTAL: expected a whole number from 1, not '" +
                                    std::string(ci_node_total) + "'");
    }
    if (s.start == 0 || s.start > s.fraction) {
        throw std::invalid_argument("CI_NODE_INDEX: expected 1 to " + std::to_string(s.fraction) +
                                    " (CI_NODE_TOTAL; GitLab counts from 1), not '" +
                                    std::string(ci_node_index) + "'");
    }
    return s;
}

// 64-bit FNV-1a, written as 16 lowercase hex digits. It tells texts apart but is not a
// cryptographic hash.
std::string fingerprint(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;
    // Bytes must be read as unsigned: a negative char would be sign-extended and flip the high
    // bits of h, so the result would depend on the platform.
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    // Sixteen digits and the closing null; the zero padding keeps the length fixed for small
    // values.
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// An empty result means no problem was found. The first part is the yardstick, so if it is the odd
// one out, the messages name the others.
std::vector<std::string> merge_problems(const std::vector<ShardPart> &parts)
{
    std::vector<std::string> problems;
    if (parts.empty()) {
        return {"no shard folders given"};
    }
    const ShardPart &first = parts.front();
    const ShardRecord &whole = first.record;
    for (const auto &p : parts) {
        const ShardRecord &r = p.record;
        if (r.judge != whole.judge) {
            problems.push_back(p.dir + ": judged by " + r.judge + ", but " + first.dir + " by " +
                               whole.judge);
        }
        // Order counts in names, since a case's position decides its shard. Fractions are compared
        // only when the lists agree, so a folder of another list gets one message for that, not
        // two.
        if (r.case_list != whole.case_list || r.names != whole.names) {
            problems.push_back(p.dir + ": a shard of another case list (" + r.case_list + ", " +
                               std::to_string(r.names.size()) + " cases) than " + first.dir + " (" +
                               whole.case_list + ", " + std::to_string(whole.names.size()) +
                               " cases)");
        } else if (r.shard.fraction != whole.shard.fraction) {
            problems.push_back(p.dir + ": " + r.shard.str() + ", but " + first.dir + " is " +
                               whole.shard.str());
        }
    }
    if (!problems.empty()) {
        return problems; // nothing below means anything across different wholes
    }

    const int n = whole.shard.fraction;
    std::map<int, std::vector<std::string>> dirs; // by start
    for (const auto &p : parts) {
        dirs[p.record.shard.start].push_back(p.dir);
    }
    for (int k = 1; k <= n; ++k) {
        auto d = dirs.find(k);
        // With more shards than cases some hold nothing: of 3 cases in 5 shards, shards 4 and 5
        // are empty, but their folders are still required.
        if (d == dirs.end()) {
            std::vector<std::string> its;
            for (size_t i = 0; i < whole.names.size(); ++i) {
                if (Shard{n, k, ""}.holds(i)) {
                    its.push_back(whole.names[i]);
                }
            }
            problems.push_back(of_n(k, n) + " is missing" +
                               (its.empty() ? std::string(" (it holds no case)")
                                            : " (its cases: " + some(its) + ")"));
        } else if (d->second.size() > 1) {
            std::string where;
            for (size_t i = 0; i < d->second.size(); ++i) {
                where += (i ? " and " : "") + d->second[i];
            }
            problems.push_back(of_n(k, n) + " is given more than once: " + where);
        }
    }

    std::map<std::string, size_t> index;
    for (size_t i = 0; i < whole.names.size(); ++i) {
        index.emplace(whole.names[i], i);
    }
    std::map<size_t, std::string> found; // case -> the folder that holds it
    for (const auto &p : parts) {
        if (dirs[p.record.shard.start].size() > 1) {
            continue; // said above; each case of it would be in two shards too
        }
        for (const auto &name : p.cases) {
            auto i = index.find(name);
            if (i == index.end()) {
                problems.push_back(p.dir + ": case " + name + " is not in the case list");
                continue;
            }
            // emplace keeps the earlier entry when the case was already found, so at->second names
            // the first folder and p.dir the later one.
            auto [at, fresh] = found.emplace(i->second, p.dir);
            if (!fresh) {
                problems.push_back("case " + name + " is in two shards: " + at->second + " and " +
                                   p.dir);
            } else if (!p.record.shard.holds(i->second)) {
                problems.push_back(
                    p.dir + ": case " + name + " is of " +
                    of_n(static_cast<int>(i->second % static_cast<size_t>(n)) + 1, n) +
                    ", not of " + p.record.shard.str() + " as the folder says");
            }
        }
    }
    for (size_t i = 0; i < whole.names.size(); ++i) {
        const int k = static_cast<int>(i % static_cast<size_t>(n)) + 1;
        auto d = dirs.find(k);
        // A missing or repeated shard was reported above, so a case is reported here only when
        // exactly one folder should hold it. A case found in the wrong folder is already in found
        // and is not reported again.
        if (!found.count(i) && d != dirs.end() && d->second.size() == 1) {
            problems.push_back("case " + whole.names[i] + " is in no shard: " + d->second[0] +
                               " (" + of_n(k, n) + ") does not hold it");
        }
    }
    return problems;
}

} // namespace trix
