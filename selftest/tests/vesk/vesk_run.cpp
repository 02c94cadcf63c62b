/*
 * Runs a program as a child process and collects its stdout and stderr, in order, through one
 * pipe. The constructor starts the child; wait_for and finish both pull output through read_some,
 * so the pipe is drained only while one of them runs. finish also reaps the child and clears pid_,
 * which keeps the destructor from waiting for it again.
 */
#include "vesk_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace
{

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

Program::Program(const std::string &path, const std::vector<std::string> &args)
{
    int fds[2];
    // Close-on-exec drops both original pipe ends in the child; the dup2 copies on 1 and 2 stay
    // open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    start_ = now_s();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    // With this end still open here, the reader would never see end of file.
    close(fds[1]);
    out_ = fds[0];
}

Program::~Program()
{
    if (pid_ > 0)
        finish(0);
    if (out_ >= 0)
        close(out_);
}

// True also covers a timeout without data; false means the pipe has ended.
bool Program::read_some(int timeout_ms)
{
    if (out_ < 0)
        return false;
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    run_.output.append(buf, static_cast<size_t>(n));
    return true;
}

bool Program::wait_for(const std::string &text, double timeout_s, size_t times)
{
    const double end = now_s() + timeout_s;
    while (count(text) < times) {
        // Counts once more, since the last read may have completed the text.
        if (now_s() > end || !read_some(50))
            return count(text) >= times;
    }
    return true;
}

size_t Program::count(const std::string &text) const
{
    size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = run_.output.find(text); at != std::string::npos; at = run_.output.find(text, at + 1))
        n++;
    return n;
}

ProgramRun Program::finish(double timeout_s)
{
    // One deadline covers both reading and exiting, so finish(0) kills a child that is still
    // running.
    const double end = now_s() + timeout_s;
    while (out_ >= 0 && now_s() < end)
        read_some(50);
    if (pid_ > 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        while (r == 0 && now_s() < end) {
            usleep(10000);
            r = waitpid(pid_, &status, WNOHANG);
        }
        if (r == 0) { // still running past its time: a hang
            run_.hung = true;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Death by signal follows the shell convention: SIGKILL gives 128 + 9 = 137.
        run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    while (out_ >= 0 && read_some(50)) {
    }
    run_.seconds = now_s() - start_;
    return run_;
}

int Program::open_fds() const
{
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    // Skips the "." and ".." entries.
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       double timeout_s)
{
    Program p(path, args);
    return p.finish(timeout_s);
}
