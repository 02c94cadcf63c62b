// Runs a test program of the suite on the board as a user would: its own
// buffering, standard output and error on pipes, a deadline; and reads the
// framework's verdict lines and files back.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/idle.h"
#include "support/knob.h"
#include "support/program.h"

namespace tarnis_e2e
{

using Outcome = selftest::ProgramRun;
using selftest::Knob;
using selftest::knob_dir;
using selftest::read_file;

// Runs `program` once the board's devices are idle, standard error apart; `env`:
// "NAME=value" entries added to the program's environment.
inline Outcome run(const std::string &program, const std::vector<std::string> &args,
                   int timeout_s = 120, const std::vector<std::string> &env = {})
{
    selftest::wait_devices_idle();
    selftest::RunOptions options;
    options.stderr_to = selftest::Stderr::separate;
    options.env = env;
    return selftest::run_program(program, args, timeout_s, options);
}

// The framework's verdict line of a test ("Pass: S:{suite} T:{test [..." and kin).
inline bool has_line(const std::string &out, const std::string &level, const std::string &suite,
                     const std::string &test, const std::string &message = "")
{
    const std::string head = level + ": S:{" + suite + "} T:{" + test + " [";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (line.find(message) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace tarnis_e2e
