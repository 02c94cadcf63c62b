// The fault table: what each program of the suite says on the correct board and
// with each of the board's fault knobs set. One row is one program run on a board
// of its own; the README's "What the suites check" is printed from these rows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fault_table
{

enum class Program { tarnis, molvid, vesk };

const char *program_name(Program p);

// A knob below /sys/kernel/debug/simboard/ and the text written into it.
struct Knob {
    const char *path;
    const char *value;
};

// What a row needs of its run.
enum Trait : unsigned {
    kEndsBeforePost = 1, // vesk: the run ends before its first post of a scene
    kXrBoard = 2,        // runs on sim/boards/xr.json
    // Ten seconds or more of composition in the default build: the sanitizer build, some
    // five times slower, leaves the row out (its code is the shorter rows' code).
    kLong = 4,
};

struct Row {
    const char *name; // the CTest case, also the JUnit report's file name
    Program program;
    std::vector<Knob> knobs; // none: the correct board
    // tarnis and molvid: the tests selected; vesk: its arguments after "-n dpu0"
    // ("@layers" names the shipped example scene, "@out" the dump directory).
    std::vector<const char *> run;
    // tarnis and molvid: the test that fails (nullptr: every selected test passes);
    // vesk: nullptr when the run ends with status 0, "vesk" when it fails.
    const char *fails;
    // The failing test's message, or for vesk a line of its output; for a run that
    // passes, a line of its output that says what the knob did (nullptr: none).
    const char *message;
    unsigned traits = 0;
};

inline void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

// A documented knob no row sets, and why.
struct Uncovered {
    const char *knob;
    const char *why;
};

// A test of a program that the board cannot run, and why.
struct NotRun {
    Program program;
    const char *test;
    const char *why;
};

const std::vector<Row> &rows();
const std::vector<Uncovered> &uncovered();
const std::vector<NotRun> &not_run();

// The README section, from the three lists above.
std::string markdown();

} // namespace fault_table
