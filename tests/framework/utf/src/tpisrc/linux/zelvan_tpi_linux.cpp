// Platform layer for Linux with POSIX threads.
#include "zelvan_tpi.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The trailing slash matters here and in the results path, because file names are appended
// directly.
constexpr const char *data_dir = "/mnt/dpu/";
constexpr const char *results_dir = "/mnt/dpu/results/";
constexpr zelvan_tpi_uint64 ns_per_s = 1000000000ULL;
// Root writes into the data directory, so nobody else may plant files there.
constexpr mode_t dir_mode = 0755;

// Both channel pointers are null until zelvan_tpi_init opens them and null again after
// zelvan_tpi_shutdown. console_of compares streams against them to recognise a channel.
zelvan_tpi_file *zelvan_stdout_file = nullptr;
zelvan_tpi_file *zelvan_stderr_file = nullptr;

// Serialises formatted writes to the channels and the console. It lives as long
// as the process, since the fork handlers that take it cannot be unregistered.
pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards atfork_registered, so concurrent start-ups cannot both register the handlers.
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
// Once true it stays true. A second registration would make lock_before_fork run twice in one
// fork, and the second lock of file_lock would block the forking thread on itself.
bool atfork_registered = false;

// Holds file_lock for a scope. The mutex is not recursive, so code inside such a scope must not
// call format_to or zelvan_tpi_shutdown.
struct file_lock_guard {
    file_lock_guard() { pthread_mutex_lock(&file_lock); }
    ~file_lock_guard() { pthread_mutex_unlock(&file_lock); }
    file_lock_guard(const file_lock_guard &) = delete;
    file_lock_guard &operator=(const file_lock_guard &) = delete;
};

// Runs in the forking thread just before the fork. Holding the lock across it means the child
// cannot inherit a mutex locked by a thread that does not exist there.
void lock_before_fork()
{
    pthread_mutex_lock(&file_lock);
}
// Registered for both parent and child, since each has its own copy of the locked mutex to
// release.
void unlock_after_fork()
{
    pthread_mutex_unlock(&file_lock);
}

zelvan_tpi_bool _zelvan_tpi_init_internal()
{
    return 1;
}
zelvan_tpi_bool _zelvan_tpi_shutdown_internal()
{
    return 1;
}

// Opens a channel file for writing, truncating it, without following a
// symbolic link planted in its place.
zelvan_tpi_file *open_channel(const char *name)
{
    const std::string path = std::string(data_dir) + name;
    // O_NOFOLLOW checks only the last path component. The mode 0666 is further reduced by the
    // process umask.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes it. On failure the descriptor
    // still belongs to this function, which must close it.
    zelvan_tpi_file *file = fdopen(fd, "w");
    if (file == nullptr)
        close(fd);
    return file;
}

// Returns true if the handlers are in place, whether from this call or an earlier one. After a
// failure the flag stays false, so a later start-up tries again.
bool register_fork_handlers()
{
    pthread_mutex_lock(&init_lock);
    if (!atfork_registered &&
        pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork) == 0)
        atfork_registered = true;
    const bool registered = atfork_registered;
    pthread_mutex_unlock(&init_lock);
    return registered;
}

// Output callback for zelvan_tpi_format_string: 0 on success, -1 on a write error. The unlocked
// write relies on format_to already holding the stream's lock.
int put_console_char(char c, void *arg)
{
    return putc_unlocked(static_cast<unsigned char>(c), static_cast<FILE *>(arg)) == EOF ? -1 : 0;
}

// The console a channel is copied to; null for any other stream.
FILE *console_of(const zelvan_tpi_file *stream)
{
    // This test must come first: before start-up both channel pointers are null, so a null stream
    // would otherwise match the stdout channel.
    if (stream == nullptr)
        return nullptr;
    if (stream == zelvan_stdout_file)
        return stdout;
    if (stream == zelvan_stderr_file)
        return stderr;
    return nullptr;
}

// One formatted write under the file lock, characters going out one by one.
// A channel and the console are flushed at once: a process that then dies by a
// signal must not take its last lines with it, nor leave them to a handler that
// cannot safely flush stdio.
int format_to(FILE *stream, bool flush, const char *format, va_list ap)
{
    file_lock_guard guard;
    // Taken after the file lock and released before it. It keeps other stdio users of the same
    // stream from mixing in characters, and the unlocked calls below need it.
    flockfile(stream);
    int written = zelvan_tpi_format_string(put_console_char, stream, format, ap);
    // A failed flush replaces the formatter's result with -1, so buffered text that never reached
    // the file is not reported as written.
    if (flush && fflush_unlocked(stream) != 0)
        written = -1;
    funlockfile(stream);
    return written;
}

// A plain console line outside the channels, shown at once.
void console_line(const char *text)
{
    puts(text);
    fflush(stdout);
}

// Creates every directory on the path of a file, each prefix ending before a
// '/' other than the first character.
bool make_parent_dirs(std::string &path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        // Cuts the string at this slash for mkdir, then restores it, also on failure. For
        // "/mnt/dpu/results/a/b.txt" the calls are for "/mnt", "/mnt/dpu", "/mnt/dpu/results" and
        // "/mnt/dpu/results/a"; the file name itself is never created.
        path[i] = '\0';
        const int retval = mkdir(path.c_str(), dir_mode);
        const int err = errno;
        path[i] = '/';
        // An existing prefix is the normal case, so only other errors stop the walk.
        if (retval != 0 && err != EEXIST)
            return false;
    }
    return true;
}

} // namespace

void zelvan_tpi_assert_fail(const char *expression, const char *file, unsigned int line,
                            const char *function)
{
    // The runtime library's own wording, which assert() would print.
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
            line, function, expression);
    fflush(stderr);
    abort();
}

// Prepares the data directory, waits while the wait file exists, opens the channels and registers
// the fork handlers. Returns 0 if a channel or the registration fails, but ends the process if the
// directory cannot be made.
zelvan_tpi_bool zelvan_tpi_init(void)
{
    _zelvan_tpi_init_internal();

    // Nothing can run without the data directory: say which and why, and stop.
    if (mkdir(data_dir, dir_mode) != 0 && errno != EEXIST) {
        const int err = errno;
        fprintf(stderr, "Cannot create the data directory %s: %s\n", data_dir, strerror(err));
        exit(EXIT_FAILURE);
    }

    const std::string wait_file = std::string(data_dir) + "egl_wait_file";
    // Polls once a second for as long as the file can be opened. The sleep is interruptible and
    // its status unused: a signal merely brings the next check forward.
    while (FILE *file = fopen(wait_file.c_str(), "r")) {
        fclose(file);
        console_line(" Waiting for \"egl_wait_file\" file to be deleted");
        zelvan_tpi_sleep_ns(ns_per_s, 1);
    }

    bool ok = true;
    // A channel that is already open is kept, so a repeated start-up does not truncate it. If only
    // stderr fails, stdout stays open and the next call opens just the missing one.
    if (zelvan_stdout_file == nullptr) {
        zelvan_stdout_file = open_channel("stdout.txt");
        if (zelvan_stdout_file == nullptr) {
            console_line("Failed to open stdout channel");
            ok = false;
        }
    }
    if (ok && zelvan_stderr_file == nullptr) {
        zelvan_stderr_file = open_channel("stderr.txt");
        if (zelvan_stderr_file == nullptr) {
            console_line("Failed to open stderr channel");
            ok = false;
        }
    }
    if (!ok)
        return 0;

    // The file lock is initialised statically; a second start-up neither
    // re-initialises it nor registers the handlers again.
    if (!register_fork_handlers()) {
        console_line("Failed to register atfork handler");
        return 0;
    }
    return 1;
}

// Closes the channels under the file lock, so a formatted write in progress finishes first. A
// repeated call finds null pointers and skips them.
zelvan_tpi_bool zelvan_tpi_shutdown(void)
{
    zelvan_tpi_bool result = 1;
    {
        file_lock_guard guard;
        for (zelvan_tpi_file **channel : {&zelvan_stdout_file, &zelvan_stderr_file}) {
            if (*channel == nullptr)
                continue;
            // The stream is gone even when fclose reports an error, so the pointer is cleared
            // either way and only the result records the failure.
            if (fclose(*channel) != 0)
                result = 0;
            *channel = nullptr;
        }
    }
    if (!_zelvan_tpi_shutdown_internal())
        result = 0;
    return result;
}

zelvan_tpi_file *zelvan_tpi_stdout(void)
{
    return zelvan_stdout_file;
}
zelvan_tpi_file *zelvan_tpi_stderr(void)
{
    return zelvan_stderr_file;
}

// Returns null for missing arguments, a failed directory or open, and also when building the path
// runs out of memory, so bad_alloc does not reach the caller.
zelvan_tpi_file *zelvan_tpi_fopen(zelvan_tpi_dir dir, const char *filename, const char *mode)
{
    ZELVAN_TPI_ASSERT(dir == ZELVAN_TPI_DIR_DATA || dir == ZELVAN_TPI_DIR_RESULTS);
    if (filename == nullptr || mode == nullptr)
        return nullptr;
    try {
        std::string path = (dir == ZELVAN_TPI_DIR_DATA ? data_dir : results_dir);
        path += filename;
        // Names in the results directory may contain subdirectories, which are created here. For
        // the data directory they must already exist.
        if (dir == ZELVAN_TPI_DIR_RESULTS && !make_parent_dirs(path))
            return nullptr;
        return fopen(path.c_str(), mode);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

size_t zelvan_tpi_fread(void *ptr, size_t size, size_t count, zelvan_tpi_file *stream)
{
    return fread(ptr, size, count, stream);
}

size_t zelvan_tpi_fwrite(const void *ptr, size_t size, size_t count, zelvan_tpi_file *stream)
{
    return fwrite(ptr, size, count, stream);
}

int zelvan_tpi_fclose(zelvan_tpi_file *stream)
{
    return fclose(stream);
}
int zelvan_tpi_fflush(zelvan_tpi_file *stream)
{
    return fflush(stream);
}

// Measures by seeking to the end and back. With the position at 10 in a 500-byte file it returns
// 500 and leaves the position at 10. A result of 0 means an empty file or a failure.
size_t zelvan_tpi_fsize(zelvan_tpi_file *stream)
{
    if (stream == nullptr)
        return 0;
    const long position = ftell(stream);
    if (position < 0 || fseek(stream, 0, SEEK_END) != 0)
        return 0;
    const long end = ftell(stream);
    // The seek back is evaluated first, so the old position is restored even when reading the end
    // position failed.
    if (fseek(stream, position, SEEK_SET) != 0 || end < 0)
        return 0;
    return static_cast<size_t>(end);
}

// Text for a channel goes to its console first, then to the file, both flushed. Only the file's
// outcome is returned; console errors are ignored.
int zelvan_tpi_fputs(const char *text, zelvan_tpi_file *stream)
{
    if (stream == nullptr)
        return -1;
    FILE *console = console_of(stream);
    if (console == nullptr)
        return fputs(text, stream);
    fputs(text, console);
    fflush(console);
    const int result = fputs(text, stream);
    return fflush(stream) != 0 ? EOF : result;
}

int zelvan_tpi_vfprintf(zelvan_tpi_file *stream, const char *format, va_list ap)
{
    if (stream == nullptr)
        return -1;
    FILE *console = console_of(stream);
    if (console != nullptr) {
        va_list console_ap;
        // Formatting consumes a va_list, so the console pass works on a copy and leaves ap intact
        // for the stream itself.
        va_copy(console_ap, ap);
        format_to(console, true, format, console_ap);
        va_end(console_ap);
    }
    return format_to(stream, console != nullptr, format, ap);
}

void *zelvan_tpi_alloc(size_t size)
{
    return malloc(size);
}
void zelvan_tpi_free(void *pointer)
{
    free(pointer);
}

// Monotonic time in nanoseconds, with 0 standing for failure. For example, 2 s and 5 ns give
// 2000000005. The seconds are widened before multiplying so the product is computed in 64 bits.
zelvan_tpi_uint64 zelvan_tpi_get_time_ns(void)
{
    struct timespec now {
    };
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<zelvan_tpi_uint64>(now.tv_sec) * ns_per_s +
           static_cast<zelvan_tpi_uint64>(now.tv_nsec);
}

zelvan_tpi_sleep_status zelvan_tpi_sleep_ns(zelvan_tpi_uint64 interval,
                                            zelvan_tpi_bool interruptible)
{
    struct timespec request {
    };
    // nanosleep requires the nanosecond part to stay below one second, hence the split: 2500000000
    // becomes 2 s and 500000000 ns.
    request.tv_sec = static_cast<time_t>(interval / ns_per_s);
    request.tv_nsec = static_cast<long>(interval % ns_per_s);
    struct timespec remaining {
    };
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR)
            return ZELVAN_TPI_SLEEP_STATUS_FAILED;
        if (interruptible)
            return ZELVAN_TPI_SLEEP_STATUS_INTERRUPTED;
        // A signal cut the sleep short; continue with only the time left rather than starting the
        // whole interval again.
        request = remaining;
    }
    return ZELVAN_TPI_SLEEP_STATUS_OK;
}

// The timestamp must be on the clock of zelvan_tpi_get_time_ns, not wall time.
zelvan_tpi_sleep_status zelvan_tpi_sleep_until_ns(zelvan_tpi_uint64 timestamp,
                                                  zelvan_tpi_bool interruptible)
{
    const zelvan_tpi_uint64 now = zelvan_tpi_get_time_ns();
    if (now == 0)
        return ZELVAN_TPI_SLEEP_STATUS_FAILED;
    // Besides returning at once for a past time, this keeps the unsigned subtraction below from
    // wrapping to a huge interval, as 90 - 100 would.
    if (timestamp <= now)
        return ZELVAN_TPI_SLEEP_STATUS_OK;
    return zelvan_tpi_sleep_ns(timestamp - now, interruptible);
}

zelvan_tpi_bool zelvan_tpi_thread_create(zelvan_tpi_thread *thread,
                                         zelvan_tpi_threadproc threadproc, void *start_param)
{
    // Default attributes make the thread joinable, so its resources are held until
    // zelvan_tpi_thread_wait joins it.
    return pthread_create(thread, nullptr, threadproc, start_param) == 0;
}

void zelvan_tpi_thread_wait(zelvan_tpi_thread *thread, void **exitcode)
{
    pthread_join(*thread, exitcode);
}

zelvan_tpi_uint32 zelvan_tpi_thread_id(void)
{
    return static_cast<zelvan_tpi_uint32>(pthread_self());
}

zelvan_tpi_bool zelvan_tpi_mutex_init(zelvan_tpi_mutex *mutex)
{
    return pthread_mutex_init(mutex, nullptr) == 0;
}

void zelvan_tpi_mutex_term(zelvan_tpi_mutex *mutex)
{
    pthread_mutex_destroy(mutex);
}
void zelvan_tpi_mutex_lock(zelvan_tpi_mutex *mutex)
{
    pthread_mutex_lock(mutex);
}
void zelvan_tpi_mutex_unlock(zelvan_tpi_mutex *mutex)
{
    pthread_mutex_unlock(mutex);
}

// Sets up a reusable barrier. If only one of the mutex and condition variable could be created,
// that one is destroyed again before returning 0.
zelvan_tpi_bool zelvan_tpi_barrier_init(zelvan_tpi_barrier *barrier, int number_of_threads)
{
    barrier->needed_threads = number_of_threads;
    barrier->called = 0;
    barrier->generation = 0;
    const bool mutex_ok = pthread_mutex_init(&barrier->mutex, nullptr) == 0;
    const bool cond_ok = pthread_cond_init(&barrier->cond, nullptr) == 0;
    if (mutex_ok && cond_ok)
        return 1;
    if (mutex_ok)
        pthread_mutex_destroy(&barrier->mutex);
    if (cond_ok)
        pthread_cond_destroy(&barrier->cond);
    return 0;
}

zelvan_tpi_bool zelvan_tpi_barrier_destroy(zelvan_tpi_barrier *barrier)
{
    // Both results are stored before being combined, so a failure on the mutex does not skip
    // destroying the condition variable.
    const bool mutex_ok = pthread_mutex_destroy(&barrier->mutex) == 0;
    const bool cond_ok = pthread_cond_destroy(&barrier->cond) == 0;
    return mutex_ok && cond_ok;
}

// Blocks until needed_threads callers have arrived. With 3 threads, the first two wait and the
// third resets the count, advances the generation and wakes them.
zelvan_tpi_bool zelvan_tpi_barrier_wait(zelvan_tpi_barrier *barrier)
{
    pthread_mutex_lock(&barrier->mutex);
    barrier->called += 1;
    if (barrier->called >= barrier->needed_threads) {
        // Resetting the count before the mutex is released lets the next round start while woken
        // threads are still leaving this one.
        barrier->called = 0;
        barrier->generation += 1;
        pthread_cond_broadcast(&barrier->cond);
    } else {
        const unsigned int generation = barrier->generation;
        // The loop absorbs spurious wake-ups. It tests the generation, not called, because called
        // may already be counting arrivals for the next round.
        while (generation == barrier->generation)
            pthread_cond_wait(&barrier->cond, &barrier->mutex);
    }
    pthread_mutex_unlock(&barrier->mutex);
    return 1;
}

zelvan_tpi_bool zelvan_tpi_sem_init(zelvan_tpi_sem *sem, zelvan_tpi_uint32 value)
{
    // The 0 makes the semaphore private to the threads of this process.
    return sem_init(sem, 0, value) == 0;
}

void zelvan_tpi_sem_term(zelvan_tpi_sem *sem)
{
    const int err = sem_destroy(sem);
    ZELVAN_TPI_ASSERT(err == 0);
}

void zelvan_tpi_sem_post(zelvan_tpi_sem *sem)
{
    const int err = sem_post(sem);
    ZELVAN_TPI_ASSERT(err == 0);
}

// A timeout of 0 means wait without limit, not poll. Otherwise returns 1 once the semaphore is
// taken and 0 when the time runs out.
zelvan_tpi_bool zelvan_tpi_sem_wait(zelvan_tpi_sem *sem, zelvan_tpi_uint64 timeout_nsec)
{
    if (timeout_nsec == 0) {
        while (sem_wait(sem) != 0)
            ZELVAN_TPI_ASSERT(errno == EINTR);
        return 1;
    }
    struct timespec deadline {
    };
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so the monotonic zelvan_tpi_get_time_ns
    // cannot be used here.
    const int err = clock_gettime(CLOCK_REALTIME, &deadline);
    ZELVAN_TPI_ASSERT(err == 0);
    deadline.tv_sec += static_cast<time_t>(timeout_nsec / ns_per_s);
    deadline.tv_nsec += static_cast<long>(timeout_nsec % ns_per_s);
    // Both parts were below one second, so one carry is enough: 10 s 800000000 ns plus 500000000
    // ns becomes 11 s 300000000 ns.
    if (deadline.tv_nsec >= static_cast<long>(ns_per_s)) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= static_cast<long>(ns_per_s);
    }
    while (sem_timedwait(sem, &deadline) != 0) {
        // The deadline is absolute, so retrying after a signal does not lengthen the total wait.
        if (errno == EINTR)
            continue;
        ZELVAN_TPI_ASSERT(errno == ETIMEDOUT);
        return 0;
    }
    return 1;
}

zelvan_tpi_uint32 zelvan_tpi_atomic_get(zelvan_tpi_atomic *atom)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const zelvan_tpi_uint32 value = __atomic_load_n(&atom->val, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return value;
}

void zelvan_tpi_atomic_set(zelvan_tpi_atomic *atom, zelvan_tpi_uint32 val)
{
    zelvan_tpi_uint32 expected = atom->val;
    // A failed exchange loads the current value into expected, so the empty loop body simply
    // retries with it until val is stored.
    while (!__atomic_compare_exchange_n(&atom->val, &expected, val, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
}

// Returns the value after the addition, not before. Unsigned overflow wraps round to 0.
zelvan_tpi_uint32 zelvan_tpi_atomic_add(zelvan_tpi_atomic *atom, zelvan_tpi_uint32 val)
{
    return __atomic_add_fetch(&atom->val, val, __ATOMIC_SEQ_CST);
}

zelvan_tpi_uint32 zelvan_tpi_atomic_inc(zelvan_tpi_atomic *atom)
{
    return zelvan_tpi_atomic_add(atom, 1);
}
