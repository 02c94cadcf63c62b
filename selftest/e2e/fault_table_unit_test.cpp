// The fault table against what it describes: every knob the board documents has a
// row or a reason, every row names a documented knob, and the README shows the table
// as it is.
#include "fault_table.h"
#include "readme_section.h"

#include <gtest/gtest.h>

#include "support/files.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace fault_table;

namespace
{

using selftest::read_file;

// The knobs sim/README.md documents, below /sys/kernel/debug/simboard/: the first
// column of the table after each line naming a knob directory, and knobs named by
// their whole path.
std::set<std::string> documented_knobs(const std::string &readme)
{
    const std::string root = "`/sys/kernel/debug/simboard/";
    std::set<std::string> knobs;
    std::istringstream lines(readme);
    std::string prefix;
    bool armed = false, in_table = false;
    for (std::string line; std::getline(lines, line);) {
        for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at + 1)) {
            const size_t end = line.find('`', at + 1);
            const std::string path = line.substr(at + root.size(), end - at - root.size());
            if (path.empty() || path.back() == '/') {
                prefix = path;
                armed = true;
            } else if (path[0] != '<') {
                knobs.insert(path);
            }
        }
        const bool row = line.rfind("| `", 0) == 0;
        if (armed && row) {
            in_table = true;
            const std::string cell = line.substr(1, line.find('|', 1) - 1);
            static const std::regex name("`([^`]+)`");
            for (std::sregex_iterator m(cell.begin(), cell.end(), name), e; m != e; ++m)
                knobs.insert(prefix + (*m)[1].str());
        } else if (in_table && line.rfind("|", 0) != 0) {
            armed = in_table = false;
        }
    }
    return knobs;
}

std::vector<std::string> segments(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(path);
    for (std::string s; std::getline(in, s, '/');)
        out.push_back(s);
    return out;
}

// Whether a documented knob ("pm/<driver>/never_autosuspend") names `path`: a
// placeholder stands for one directory level.
bool names(const std::string &documented, const std::string &path)
{
    const std::vector<std::string> doc = segments(documented), got = segments(path);
    if (doc.size() != got.size())
        return false;
    for (size_t i = 0; i < doc.size(); ++i)
        if (doc[i] != got[i] && !(doc[i].front() == '<' && doc[i].back() == '>'))
            return false;
    return true;
}

const std::set<std::string> &knobs()
{
    static const std::set<std::string> k = documented_knobs(read_file(SIM_README));
    return k;
}

TEST(FaultTableDocs, TheBoardDocumentsItsKnobs)
{
    // Tables of three directories and the key device: the reading finds them all.
    for (const char *k : {"fail_alloc", "pm/<driver>/never_autosuspend", "card0/rotate_clockwise",
                          "aeu/corrupt_offset", "input/keys"})
        EXPECT_EQ(knobs().count(k), 1u) << k;
    EXPECT_EQ(knobs().count("commit_log"), 0u) << "card0's table belongs to card0/";
}

TEST(FaultTableDocs, EveryDocumentedKnobHasARowOrAReason)
{
    for (const std::string &doc : knobs()) {
        bool covered = false;
        for (const Row &r : rows())
            for (const Knob &k : r.knobs)
                covered |= names(doc, k.path);
        for (const Uncovered &u : uncovered())
            covered |= doc == u.knob;
        EXPECT_TRUE(covered) << doc << " has no row of the fault table and no reason";
    }
}

TEST(FaultTableDocs, EveryRowSetsADocumentedKnob)
{
    std::set<std::string> row_names;
    for (const Row &r : rows()) {
        EXPECT_TRUE(row_names.insert(r.name).second) << r.name << " twice";
        EXPECT_FALSE(r.run.empty()) << r.name;
        for (const Knob &k : r.knobs) {
            bool documented = false;
            for (const std::string &doc : knobs())
                documented |= names(doc, k.path);
            EXPECT_TRUE(documented) << r.name << ": " << k.path << " is not documented";
        }
        // A knob row expects a failure or a message saying what the knob did; the
        // correct board no failure.
        if (r.knobs.empty()) {
            EXPECT_EQ(r.fails, nullptr) << r.name;
        } else {
            EXPECT_TRUE(r.fails || r.message) << r.name;
        }
        if (r.fails && r.program != Program::vesk) {
            bool selected = false;
            for (const char *t : r.run)
                selected |= std::string(t) == r.fails;
            EXPECT_TRUE(selected) << r.name << ": " << r.fails << " is not run";
        }
    }
    for (const Uncovered &u : uncovered())
        EXPECT_EQ(knobs().count(u.knob), 1u) << u.knob << " is not documented";
}

TEST(FaultTableDocs, TheReadmeShowsTheTable)
{
    const std::string readme = read_file(TOP_README);
    const auto [from, to] = readme_section::find(readme);
    ASSERT_NE(from, std::string::npos) << "README.md has no \"" << readme_section::heading << "\"";
    std::string shown = readme.substr(from, to - from);
    if (to != readme.size())
        shown.pop_back(); // the blank line before the next heading
    EXPECT_EQ(shown, readme_section::text())
        << "regenerate it: build/default/bin/fault_table_md README.md";
}

TEST(FaultTableDocs, ThePlaceholdersMatchOneLevel)
{
    EXPECT_TRUE(names("pm/<driver>/never_autosuspend", "pm/zelvan_dp/never_autosuspend"));
    EXPECT_FALSE(names("pm/<driver>/never_autosuspend", "pm/a/b/never_autosuspend"));
    EXPECT_FALSE(names("card0/ignore_src_x", "card0/ignore_src_xy"));
}

} // namespace
