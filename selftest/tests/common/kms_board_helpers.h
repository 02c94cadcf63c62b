// What the KMS fixture and backend checks read back from the simulated board: whole
// files, the card's commit log and its knobs, and the board's facts.
//
// The default board (sim/boards/default.json): two CRTCs; eight planes, 0 the primary
// of CRTC 0 only, 4 the primary of CRTC 1 only, the others overlays of both; PLANE_CTM
// and PLANE_GAMMA_LUT on planes 1, 3, 5 and 7; every plane with PLANE_DEGAMMA_LUT and
// channel_scaling; product 0x71 with configuration 0xBA1000 (two scalers per pipeline,
// so every plane scales); one HDMI connector and one writeback connector per CRTC;
// aclk_hz 800000000. Planes 4-7 can be slaves of CRTC 0, planes 0-3 of the others.
#pragma once

#include <gtest/gtest.h>

#include "support/files.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_knobs.h"
#include "zelvandp_kernel_test_backend.h"

namespace zdp_selftest
{

inline const std::string card_knobs = knob_dir + "card0/";

struct BackendDeleter {
    void operator()(zelvandp_kernel_test_backend *be) const
    {
        if (be)
            be->destroy(be);
    }
};
using Backend = std::unique_ptr<zelvandp_kernel_test_backend, BackendDeleter>;

using selftest::read_file;

// One property value of a logged commit.
struct LoggedItem {
    std::string object; // "plane", "crtc" or "connector"
    uint32_t id;
    std::string property;
    uint64_t value;
};

struct LoggedCommit {
    std::string flags;
    std::vector<LoggedItem> items; // in the order received
    int result = 1;                // 1: no result line seen

    // The value the commit gave `property` of object `id`; -1 when it gave none.
    int64_t value(uint32_t id, const std::string &property) const
    {
        for (const LoggedItem &i : items)
            if (i.id == id && i.property == property)
                return static_cast<int64_t>(i.value);
        return -1;
    }
};

// Every commit of the card's log, oldest first.
inline std::vector<LoggedCommit> commit_log()
{
    std::vector<LoggedCommit> commits;
    std::istringstream in(read_file(card_knobs + "commit_log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "commit") {
            commits.emplace_back();
            std::string n, f;
            l >> n >> f >> commits.back().flags;
        } else if (commits.empty()) {
            continue;
        } else if (word == "result") {
            l >> commits.back().result;
        } else if (word == "plane" || word == "crtc" || word == "connector") {
            LoggedItem item{word, 0, {}, 0};
            l >> item.id;
            std::string rest;
            std::getline(l, rest);
            // " NAME (PROP_ID) = VALUE", the name possibly with spaces.
            const size_t open = rest.rfind(" (");
            const size_t eq = rest.rfind(" = ");
            // Report lines of a checked commit ("crtc ID sensor buffer ...") set nothing.
            if (open == std::string::npos || eq == std::string::npos || open > eq)
                continue;
            item.property = rest.substr(1, open - 1);
            item.value = std::stoull(rest.substr(eq + 3), nullptr, 0);
            commits.back().items.push_back(item);
        }
    }
    return commits;
}

inline void clear_commit_log()
{
    write_knob(card_knobs + "commit_log", "clear");
}

// The last commit since the log was cleared; fails the test when there is none.
inline LoggedCommit last_commit()
{
    const std::vector<LoggedCommit> all = commit_log();
    EXPECT_FALSE(all.empty()) << "no commit reached the board";
    return all.empty() ? LoggedCommit{} : all.back();
}

} // namespace zdp_selftest
