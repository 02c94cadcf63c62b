// Backtraces on segmentation faults and aborts.
//
// A handler may run while its thread holds the file lock or is inside the heap,
// and after a fork the child may only make async-signal-safe calls. So nothing
// here takes a lock, allocates or uses stdio: lines are formatted on the stack
// with the framework's formatter (which allocates nothing) and written with
// write(2) to the stdout channel's file and the console, the debugger is started
// by a fork without fork handlers and execve (no shell; its place on PATH is
// found when the mode is chosen, not in the handler), and the trace goes out
// through backtrace_symbols_fd.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelvan_utf_hooks.h"
#include "zelvan_utf_private.h"

extern char **environ;

namespace
{

constexpr int max_frames = 30;

// The debugger's full path, found on PATH when the gdb mode is chosen; empty
// when there is none.
char gdb_path[PATH_MAX];

// Handlers run here, so a stack overflow can still be reported.
alignas(16) char alt_stack[64 * 1024];

void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// The stdout channel's descriptor, or -1. The framework flushes the channel
// after every log line, so a line written here lands after them.
int channel_fd()
{
    zelvan_tpi_file *channel = zelvan_tpi_stdout();
    return channel != nullptr ? fileno(channel) : -1;
}

void say(const char *text)
{
    const size_t len = strlen(text);
    const int fd = channel_fd();
    if (fd >= 0)
        write_all(fd, text, len);
    write_all(STDOUT_FILENO, text, len);
}

void sayf(const char *format, ...) ZELVAN_TPI_PRINTF_FORMAT(1, 2);
void sayf(const char *format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = zelvan_tpi_vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n >= 0)
        say(line);
}

// A fault inside the handler then ends the process instead of re-entering it.
void restore_default_actions()
{
    zelvan_utf_signal_disable(SIGABRT);
    zelvan_utf_signal_disable(SIGSEGV);
}

// Keeps another user's alternate stack (the sanitizer runtime sets one).
void ensure_alt_stack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    stack_t ours{};
    ours.ss_sp = alt_stack;
    ours.ss_size = sizeof alt_stack;
    sigaltstack(&ours, nullptr);
}

// A child that runs no fork handlers: they take the file lock, which the
// faulting thread may hold.
pid_t fork_without_handlers()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return _Fork();
#else
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

const char *signal_line(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "\nSEGFAULT\n";
    case SIGABRT:
        return "\nSIGABRT\n";
    default:
        return "\nSIGNAL\n";
    }
}

// The first executable regular file named `name` in a directory of PATH (the
// system's default path when PATH is unset). Relative entries, the empty one
// (the working directory) included, are skipped: a program run as root must not
// start whatever a directory it happens to run in holds.
bool find_on_path(const char *name, char *found, size_t size)
{
    const char *path = getenv("PATH");
    if (path == nullptr)
        path = "/bin:/usr/bin";
    for (const char *entry = path;; ++entry) {
        const char *end = strchrnul(entry, ':');
        const size_t len = static_cast<size_t>(end - entry);
        const int n = len > 0 && entry[0] == '/'
                          ? zelvan_tpi_snprintf(found, size, "%.*s/%s", static_cast<int>(len),
                                                entry, name)
                          : -1;
        if (n > 0 && static_cast<size_t>(n) < size) {
            struct stat st {
            };
            if (stat(found, &st) == 0 && S_ISREG(st.st_mode) && access(found, X_OK) == 0)
                return true;
        }
        if (*end == '\0')
            break;
        entry = end;
    }
    found[0] = '\0';
    return false;
}

constexpr const char *no_gdb_line = "UTF: gdb not found on PATH, no backtrace\n";

} // namespace

void zelvan_utf_signal_enable(int signal, void (*func)(int))
{
    ensure_alt_stack();
    struct sigaction action {
    };
    action.sa_handler = func;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    sigaction(signal, &action, nullptr);
}

void zelvan_utf_signal_disable(int signal)
{
    struct sigaction action {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void zelvan_utfp_enable_backtrace(zelvan_tpi_uint32 mode)
{
    switch (mode) {
    case ZELVAN_UTF_BT_MODE_SIMPLE: {
        // The first backtrace loads the unwinder, which allocates: do it now,
        // not in the handler.
        void *frame[1];
        backtrace(frame, 1);
        zelvan_utf_signal_enable(SIGSEGV, zelvan_utf_handler_simple);
        zelvan_utf_signal_enable(SIGABRT, zelvan_utf_handler_simple);
        break;
    }
    case ZELVAN_UTF_BT_MODE_GDB:
        if (!find_on_path("gdb", gdb_path, sizeof gdb_path))
            zelvan_utf_logerr("%s", no_gdb_line);
        zelvan_utf_signal_enable(SIGSEGV, zelvan_utf_handler_gdb);
        zelvan_utf_signal_enable(SIGABRT, zelvan_utf_handler_gdb);
        break;
    default:
        break;
    }
}

void zelvan_utf_handler_simple(int signal)
{
    restore_default_actions();
    void *frames[max_frames];
    const int n = backtrace(frames, max_frames);
    sayf("*** BACKTRACE: %d stack frames found ***\n", n);
    const int fd = channel_fd();
    if (fd >= 0)
        backtrace_symbols_fd(frames, n, fd);
    backtrace_symbols_fd(frames, n, STDOUT_FILENO);
    raise(signal);
}

void zelvan_utf_handler_gdb(int signal)
{
    restore_default_actions();
    say(signal_line(signal));
    zelvan_utfp_gdb_backtrace();
    raise(signal);
}

void zelvan_utfp_gdb_backtrace(void)
{
    if (gdb_path[0] == '\0' && !find_on_path("gdb", gdb_path, sizeof gdb_path)) {
        say(no_gdb_line);
        return;
    }
    const int pid = static_cast<int>(getpid());
    char exe[32];
    char pid_text[16];
    zelvan_tpi_snprintf(exe, sizeof exe, "/proc/%i/exe", pid);
    zelvan_tpi_snprintf(pid_text, sizeof pid_text, "%i", pid);

    // A fixed command: the debugger by its full path, without the user's or the
    // directory's start-up files, with no shell in between.
    const char *const argv[] = {gdb_path,
                                "-nx",
                                "-batch",
                                "-ex",
                                "set confirm off",
                                "-ex",
                                "set pagination off",
                                "-ex",
                                "set height 0",
                                "-ex",
                                "set width 0",
                                "-ex",
                                "echo *** BACKTRACE ***\\n",
                                "-ex",
                                "thread apply all bt",
                                "-ex",
                                "quit",
                                exe,
                                pid_text,
                                nullptr};
    char command[1024];
    zelvan_tpi_snprintf(command, sizeof command,
                        "%s -nx -batch -ex 'set confirm off' -ex 'set pagination off' -ex 'set "
                        "height 0' -ex 'set width 0' -ex 'echo *** BACKTRACE ***\\n' -ex 'thread "
                        "apply all bt' -ex 'quit' %s %s 1>&2",
                        gdb_path, exe, pid_text);
    sayf("Executing '%s'\n", command);

    // The debugger waits until it may trace us (a Yama-restricted kernel only
    // lets a process trace its descendants unless told otherwise).
    int ready[2] = {-1, -1};
    const bool synchronised = pipe2(ready, O_CLOEXEC) == 0;
    int status = -1;
    const pid_t child = fork_without_handlers();
    if (child == 0) {
        if (synchronised) {
            close(ready[1]);
            char go = 0;
            while (read(ready[0], &go, 1) < 0 && errno == EINTR) {
            }
        }
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execve(gdb_path, const_cast<char *const *>(argv), environ);
        _exit(127);
    }
    if (child > 0) {
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
        if (synchronised)
            write_all(ready[1], "g", 1);
    }
    if (synchronised) {
        close(ready[0]);
        close(ready[1]);
    }
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sayf("gdb exited with status %d \n", status);
}
