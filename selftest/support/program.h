// Runs a program of the build as a user would: a process of its own, its output
// on pipes, a bound on how long it may take.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace selftest
{

// Where the program's standard error goes.
enum class Stderr {
    merged,   // into ProgramRun::output, interleaved as written
    separate, // into ProgramRun::errors
    discarded,
};

struct RunOptions {
    Stderr stderr_to = Stderr::merged;
    std::vector<std::string> env;      // "NAME=value" entries added to its environment
    void (*prepare_child)() = nullptr; // called in the child just before exec
};

struct ProgramRun {
    bool exited = false; // ended with an exit status
    int code = -1;       // that exit status; -1 otherwise
    int signal = 0;      // the signal that ended it, 0 otherwise
    int status = -1;     // as a shell gives it: the exit status, or 128 + the signal
    bool hung = false;   // killed after the time limit
    std::string output;  // standard output (and standard error when merged)
    std::string errors;  // standard error when separate
    double seconds = 0;  // wall time
};

class Program
{
  public:
    // Starts `path` with `args`.
    Program(const std::string &path, const std::vector<std::string> &args,
            const RunOptions &options = {});
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    pid_t pid() const { return pid_; }
    // Reads output until `text` has appeared `times` times (true) or the time runs out.
    bool wait_for(const std::string &text, double timeout_s, size_t times = 1);
    // Number of times `text` appears in the output so far.
    size_t count(const std::string &text) const;
    // Waits for the end (killing the program after `timeout_s`).
    ProgramRun finish(double timeout_s);
    const std::string &output() const { return run_.output; }
    // Open descriptors of the program now.
    int open_fds() const;

  private:
    // Reads what there is within `timeout_ms`; false once every pipe is closed.
    bool read_some(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    double start_ = 0;
    ProgramRun run_;
};

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       double timeout_s = 90, const RunOptions &options = {});

} // namespace selftest
