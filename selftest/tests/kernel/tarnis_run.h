// Runs a test program of the suite on the board as a user would: its own
// buffering, standard output and error on pipes, a deadline; and reads the
// framework's verdict lines and files back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnis_e2e
{

struct Outcome {
    bool exited = false;
    int code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

inline void wait_display_idle();

// `env`: "NAME=value" entries added to the program's environment.
inline Outcome run(const std::string &program, const std::vector<std::string> &args,
                   int timeout_s = 120, const std::vector<std::string> &env = {})
{
    wait_display_idle();
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return {};
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&o.out, &o.err};
    const auto deadline = start + std::chrono::seconds(timeout_s);
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            o.timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    waitpid(child, &status, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : -1;
    return o;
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

// Sets a board knob and puts its old value back at the end of the scope.
class Knob
{
  public:
    Knob(std::string path, const std::string &value) : path_(std::move(path))
    {
        old_ = read_file(path_);
        ok_ = write_file(path_, value);
    }
    ~Knob()
    {
        if (!old_.empty())
            write_file(path_, old_);
    }
    bool ok() const { return ok_; }

  private:
    std::string path_;
    std::string old_;
    bool ok_ = false;
};

inline const std::string knob_dir = "/sys/kernel/debug/simboard/";

// Waits (at most 5 s) until the display processor has runtime-suspended after an
// earlier run, so that every run starts from the same board: a run right after
// another would find the device still awake.
inline void wait_display_idle()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read_file("/sys/class/drm/card0/device/power/runtime_status") != "suspended\n" &&
           std::chrono::steady_clock::now() < deadline)
        usleep(20 * 1000);
}

} // namespace tarnis_e2e
