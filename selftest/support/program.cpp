/*
 * Starts a child process with its output on pipes, collects that output and turns the way it ended
 * into a ProgramRun. The constructor forks and execs; wait_for and finish then pump the pipes
 * through read_some, which appends to the run record they share. Nothing is read between those
 * calls, so a program that writes a lot blocks on a full pipe until one of them runs. finish reaps
 * the child and sets pid_ to -1, after which pid and open_fds no longer refer to it.
 */
#include "support/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace selftest
{

namespace
{

// Monotonic, so a change of the wall clock does not move the deadlines.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Program::Program(const std::string &path, const std::vector<std::string> &args,
                 const RunOptions &options)
{
    int out[2];
    int err[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes lack the flag
    // and stay open as its standard streams.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (options.stderr_to == Stderr::separate && pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // putenv stores the pointer instead of copying the text, so the strings need to be writable
    // and to live until the exec.
    std::vector<std::string> env = options.env;
    start_ = now_s();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (options.stderr_to == Stderr::merged)
            dup2(out[1], STDERR_FILENO);
        else if (options.stderr_to == Stderr::separate)
            dup2(err[1], STDERR_FILENO);
        else if (const int null = open("/dev/null", O_WRONLY); null >= 0)
            dup2(null, STDERR_FILENO);
        for (std::string &e : env)
            putenv(e.data());
        if (options.prepare_child != nullptr)
            options.prepare_child();
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached when execv fails; the run then shows exit status 127, as a shell gives for a
        // command not found.
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never report end of file.
    close(out[1]);
    out_ = out[0];
    if (err[1] >= 0) {
        close(err[1]);
        err_ = err[0];
    }
}

Program::~Program()
{
    // A program not yet finished gets no more time: it is killed if still running, and reaped so
    // that no zombie stays.
    if (pid_ > 0)
        finish(0);
    for (int fd : {out_, err_})
        if (fd >= 0)
            close(fd);
}

bool Program::read_some(int timeout_ms)
{
    int *fds[2] = {&out_, &err_};
    std::string *sinks[2] = {&run_.output, &run_.errors};
    // poll ignores negative descriptors, so a closed or unused pipe needs no special case.
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0)
        return false;
    // A timeout or an interrupted poll counts as still open, so callers need a deadline of their
    // own.
    if (poll(p, 2, timeout_ms) <= 0)
        return true;
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buf[4096];
        const ssize_t n = read(*fds[i], buf, sizeof(buf));
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of file or a real error retires the pipe; an interrupted read leaves it for the
            // next call.
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool Program::wait_for(const std::string &text, double timeout_s, size_t times)
{
    const double end = now_s() + timeout_s;
    while (count(text) < times) {
        if (now_s() > end || !read_some(50))
            return count(text) >= times;
    }
    return true;
}

size_t Program::count(const std::string &text) const
{
    size_t n = 0;
    // Advances by one character, so overlapping matches count: "aa" appears twice in "aaa".
    for (size_t at = run_.output.find(text); at != std::string::npos;
         at = run_.output.find(text, at + 1))
        n++;
    return n;
}

ProgramRun Program::finish(double timeout_s)
{
    const double end = now_s() + timeout_s;
    // Drains before waiting, as a program stuck on a full pipe would never exit. If a descendant
    // holds a pipe open, this lasts until the deadline even though the program has ended.
    while ((out_ >= 0 || err_ >= 0) && now_s() < end)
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
        run_.exited = WIFEXITED(status);
        run_.code = run_.exited ? WEXITSTATUS(status) : -1;
        run_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // A program killed here for hanging has signal 9 and so status 137.
        run_.status = run_.exited ? run_.code : 128 + run_.signal;
        pid_ = -1;
    }
    // What is left in the pipes; a descendant that keeps them open is given a
    // second at most once the program itself has ended.
    const double drained = std::max(end, now_s()) + 1;
    while (now_s() < drained && read_some(50)) {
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
    // Skips "." and ".."; the descriptor opendir uses belongs to this process and is not in the
    // count.
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       double timeout_s, const RunOptions &options)
{
    Program p(path, args, options);
    return p.finish(timeout_s);
}

} // namespace selftest
