// Runs vesk (or another program of the build) as a user would: its own process, its
// standard output and error on a pipe, a bound on how long it may take.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramRun {
    int status = -1;     // exit status; 128 + N when killed by signal N
    bool hung = false;   // killed after the time limit
    std::string output;  // standard output and error, interleaved as written
    double seconds = 0;  // wall time
};

class Program
{
  public:
    // Starts `path` with `args`.
    Program(const std::string &path, const std::vector<std::string> &args);
    ~Program();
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
    bool read_some(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1;
    double start_ = 0;
    ProgramRun run_;
};

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       double timeout_s = 90);
