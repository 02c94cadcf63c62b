// Platform layer start-up, channel files and data files. These write into the
// data directory, so they run only on the simulated board, where it is private
// to the test.
#include "zelvan_tpi.h"

#include <gtest/gtest.h>

#include "support/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs the platform layer against real files in one data directory and checks three things: the
// two output channels and their console echo, files opened under the data and results directories,
// and the wait at start-up. Channel tests start the layer, put a Capture over descriptor 1 or 2,
// print, then compare the captured text with the channel file. The fixture shuts the layer down
// after each of them, since the channels are state of the whole process. The start-up wait runs in
// a forked child, so the parent can time its output through a pipe and delete the file it waits
// for.
const std::string data_dir = "/mnt/dpu/";
constexpr zelvan_tpi_uint64 ms = 1000000;

// The file's text; none when there is no such file.
std::optional<std::string> read_file(const std::string &path)
{
    // Checking first keeps a missing file apart from an empty one. Comparing the result with a
    // string fails when there is no file.
    if (access(path.c_str(), F_OK) != 0)
        return std::nullopt;
    return selftest::read_file(path);
}

using selftest::write_file;

// Sends what the process writes to one of its descriptors (1 or 2) into memory.
class Capture
{
  public:
    explicit Capture(int fd) : fd(fd)
    {
        // Text buffered before the capture must go to the old destination, or it would turn up in
        // the captured text.
        fflush(stdout);
        fflush(stderr);
        // A memory file takes any amount of output without a reader, where a full pipe would block
        // the writer.
        memory = memfd_create("capture", 0);
        // The original destination is kept here so that take can put it back.
        saved = dup(fd);
        dup2(memory, fd);
    }
    ~Capture()
    {
        // After an explicit take, saved is -1 and there is nothing left to restore. Otherwise this
        // puts the descriptor back when a test leaves early.
        if (saved >= 0)
            take();
    }
    // A copy would restore and close the same descriptors a second time.
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Ends the capture and returns its text. Call it once at most, as it closes both descriptors.
    std::string take()
    {
        // Flushing has to come before the descriptor is restored, or text still in the buffers
        // would reach the real console.
        fflush(stdout);
        fflush(stderr);
        dup2(saved, fd);
        close(saved);
        saved = -1;
        std::string text;
        char buffer[4096];
        // The duplicated descriptor shares its file position with memory, so after the writes it
        // stands at the end.
        lseek(memory, 0, SEEK_SET);
        for (ssize_t n; (n = read(memory, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(memory);
        return text;
    }

  private:
    int fd;
    int memory = -1;
    int saved = -1;
};

// What a channel file holds once the channel is flushed.
std::string channel_text(zelvan_tpi_file *channel, const char *name)
{
    // puts may leave its text in the stream's buffer, so the file is read after a flush. The
    // "<missing>" text keeps a missing file from passing as an empty channel.
    fflush(channel);
    return read_file(data_dir + name).value_or("<missing>");
}

class Channels : public ::testing::Test
{
  protected:
    // A leftover wait file would hold up zelvan_tpi_init, as the StartUp test at the end shows.
    void SetUp() override { unlink((data_dir + "egl_wait_file").c_str()); }
    void TearDown() override { zelvan_tpi_shutdown(); }
    // The assertion returns from this helper only, so a test carries on after a failed start.
    void start() { ASSERT_TRUE(zelvan_tpi_init()); }
};

TEST_F(Channels, StartUpCreatesEmptyChannels)
{
    // Leaves old text behind, to show that start-up empties an existing channel file.
    write_file(data_dir + "stdout.txt", "previous run\n");
    start();
    ASSERT_NE(zelvan_tpi_stdout(), nullptr);
    ASSERT_NE(zelvan_tpi_stderr(), nullptr);
    EXPECT_NE(zelvan_tpi_stdout(), zelvan_tpi_stderr());
    EXPECT_EQ(channel_text(zelvan_tpi_stdout(), "stdout.txt"), "");
    EXPECT_EQ(channel_text(zelvan_tpi_stderr(), "stderr.txt"), "");
}

TEST_F(Channels, PutsWritesTheTextOnceToFileAndConsole)
{
    start();
    Capture console(1);
    EXPECT_GE(zelvan_tpi_puts("one line\n"), 0);
    EXPECT_EQ(console.take(), "one line\n");
    EXPECT_EQ(channel_text(zelvan_tpi_stdout(), "stdout.txt"), "one line\n");
}

TEST_F(Channels, FormattedLineReachesFileAndConsoleWithTheSameArguments)
{
    // The arguments are formatted twice, once for each copy.
    start();
    Capture console(1);
    // The result counts one copy, not both: "x=5 2.50 q -7" is 13 characters and the newline makes
    // 14.
    EXPECT_EQ(zelvan_tpi_printf("%s=%d %.2f %c %lld\n", "x", 5, 2.5, 'q', -7LL), 14);
    const std::string expected = "x=5 2.50 q -7\n";
    EXPECT_EQ(console.take(), expected);
    // printf flushes the channel itself.
    EXPECT_EQ(read_file(data_dir + "stdout.txt"), expected);
}

TEST_F(Channels, StderrChannelShowsOnStandardError)
{
    start();
    // Both descriptors are captured, so text echoed to the wrong one shows up as well.
    Capture out(1);
    Capture err(2);
    // 10 is the length of "err 3 bad" with its newline.
    EXPECT_EQ(zelvan_tpi_fprintf(zelvan_tpi_stderr(), "err %d %s\n", 3, "bad"), 10);
    EXPECT_GE(zelvan_tpi_fputs("plain\n", zelvan_tpi_stderr()), 0);
    EXPECT_EQ(err.take(), "err 3 bad\nplain\n");
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(channel_text(zelvan_tpi_stderr(), "stderr.txt"), "err 3 bad\nplain\n");
    EXPECT_EQ(channel_text(zelvan_tpi_stdout(), "stdout.txt"), "");
}

TEST_F(Channels, OtherStreamsAreNotEchoed)
{
    start();
    zelvan_tpi_file *file = zelvan_tpi_fopen(ZELVAN_TPI_DIR_DATA, "other.txt", "w");
    ASSERT_NE(file, nullptr);
    Capture out(1);
    Capture err(2);
    EXPECT_EQ(zelvan_tpi_fprintf(file, "%d|", 7), 2);
    EXPECT_GE(zelvan_tpi_fputs("x", file), 0);
    EXPECT_EQ(zelvan_tpi_fclose(file), 0);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(read_file(data_dir + "other.txt"), "7|x");
}

TEST_F(Channels, RefusedFormatCutsTheLineShort)
{
    start();
    Capture console(1);
    // %e is refused. The text before it stays in both places, the rest of the line is dropped and
    // the call returns -1.
    EXPECT_EQ(zelvan_tpi_printf("ab%ecd\n", 1.0), -1);
    EXPECT_EQ(console.take(), "ab");
    EXPECT_EQ(channel_text(zelvan_tpi_stdout(), "stdout.txt"), "ab");
}

TEST_F(Channels, LinesFromThreadsNeverMix)
{
    start();
    constexpr int count = 6;
    constexpr int lines = 300;
    Capture console(1);
    std::vector<zelvan_tpi_thread> threads(count);
    std::vector<int> ids(count);
    for (int t = 0; t < count; ++t) {
        // Each thread gets the address of its own element, because t changes while the threads
        // run.
        ids[t] = t;
        ASSERT_TRUE(zelvan_tpi_thread_create(
            &threads[t],
            [](void *param) -> void * {
                const int id = *static_cast<int *>(param);
                for (int i = 0; i < lines; ++i)
                    zelvan_tpi_printf("thread %d line %03d %s\n", id, i, "payload-payload-payload");
                return nullptr;
            },
            &ids[t]));
    }
    for (auto &t : threads)
        zelvan_tpi_thread_wait(&t, nullptr);

    // Whole lines of different threads may alternate, but each line must parse and the numbers of
    // one thread must rise from 0 without a gap. The assertion leaves the lambda only, so both
    // copies get checked.
    auto check = [](const std::string &text, const char *where) {
        SCOPED_TRACE(where);
        std::istringstream in(text);
        std::map<int, int> next;
        int total = 0;
        for (std::string line; std::getline(in, line); ++total) {
            int id = -1;
            int number = -1;
            char tail[64] = {};
            // %63s leaves room for the terminator in the 64-byte tail.
            ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %63s", &id, &number, tail), 3)
                << line;
            EXPECT_STREQ(tail, "payload-payload-payload") << line;
            // The map starts a new thread number at 0, so the first line expected from each thread
            // is 000.
            EXPECT_EQ(number, next[id]++) << line;
        }
        // 6 threads with 300 lines each give 1800; a lost or doubled line changes the total.
        EXPECT_EQ(total, count * lines);
    };
    check(console.take(), "console");
    check(read_file(data_dir + "stdout.txt").value_or(""), "stdout.txt");
}

TEST_F(Channels, ShutdownClosesAndStartUpReopens)
{
    start();
    zelvan_tpi_puts("first\n");
    EXPECT_TRUE(zelvan_tpi_shutdown());
    EXPECT_EQ(zelvan_tpi_stdout(), nullptr);
    EXPECT_EQ(zelvan_tpi_stderr(), nullptr);
    // Read without a flush, since closing the channel must have written the buffered text.
    EXPECT_EQ(read_file(data_dir + "stdout.txt"), "first\n");
    EXPECT_EQ(zelvan_tpi_puts("lost\n"), -1);

    start();
    Capture console(1);
    zelvan_tpi_printf("second %d\n", 2);
    EXPECT_EQ(console.take(), "second 2\n");
    // Neither the first run's text nor the refused line is here, because start-up opened the file
    // afresh.
    EXPECT_EQ(read_file(data_dir + "stdout.txt"), "second 2\n");
}

// Forks and lets the child exit at once. A fork handler that deadlocks ends
// the test process through the alarm instead of hanging it.
void expect_fork_works()
{
    // An unhandled SIGALRM ends the process. It is cancelled as soon as fork has returned in the
    // parent.
    alarm(10);
    const pid_t child = fork();
    // _exit skips exit handlers and does not write out the stdio buffers copied from the parent.
    if (child == 0)
        _exit(0);
    alarm(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Channels, RepeatedStartUpKeepsOneLockAndOneSetOfForkHandlers)
{
    start();
    zelvan_tpi_file *out = zelvan_tpi_stdout();
    zelvan_tpi_puts("kept\n");
    // Starting twice must leave one set of fork handlers. With two sets, a fork would take the
    // lock twice, which hangs if the lock is not recursive.
    start();
    EXPECT_EQ(zelvan_tpi_stdout(), out); // already open: not reopened
    expect_fork_works();
    zelvan_tpi_printf("after fork %d\n", 1);
    EXPECT_EQ(read_file(data_dir + "stdout.txt"), "kept\nafter fork 1\n");

    // The handlers outlive a shutdown, and so must the lock they take.
    EXPECT_TRUE(zelvan_tpi_shutdown());
    // Handlers registered with pthread_atfork cannot be removed, so they run here although the
    // channels are closed.
    expect_fork_works();
    start();
    expect_fork_works();
    Capture console(1);
    zelvan_tpi_printf("again\n");
    EXPECT_EQ(console.take(), "again\n");
}

TEST_F(Channels, SymbolicLinkInPlaceOfAChannelIsNotFollowed)
{
    const std::string target = data_dir + "precious.txt";
    write_file(target, "keep");
    for (const char *name : {"stdout.txt", "stderr.txt"}) {
        SCOPED_TRACE(name);
        // Both names are cleared in each round, since symlink fails on an existing name and the
        // previous round leaves files behind.
        unlink((data_dir + "stdout.txt").c_str());
        unlink((data_dir + "stderr.txt").c_str());
        ASSERT_EQ(symlink(target.c_str(), (data_dir + name).c_str()), 0) << strerror(errno);
        Capture console(1);
        EXPECT_FALSE(zelvan_tpi_init());
        const std::string expected =
            "Failed to open " + std::string(name, strlen("stdout")) + " channel\n";
        EXPECT_EQ(console.take(), expected);
        // Following the link would have emptied the target when it was opened for writing.
        EXPECT_EQ(read_file(target), "keep");
        // Closes whatever the failed start-up did open, so the next round starts from nothing.
        zelvan_tpi_shutdown();
    }
    // The later cases open the channels again.
    for (const char *name : {"stdout.txt", "stderr.txt", "precious.txt"})
        unlink((data_dir + name).c_str());
}

TEST(DataFiles, DataAndResultsPaths)
{
    zelvan_tpi_file *plain = zelvan_tpi_fopen(ZELVAN_TPI_DIR_DATA, "plain.txt", "w");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(zelvan_tpi_fwrite("abc", 1, 3, plain), 3u);
    // The size includes the three bytes just written, before the file is closed.
    EXPECT_EQ(zelvan_tpi_fsize(plain), 3u);
    EXPECT_EQ(zelvan_tpi_fclose(plain), 0);
    EXPECT_EQ(read_file(data_dir + "plain.txt"), "abc");

    // With no umask the directories show the mode they are made with.
    const mode_t old_mask = umask(0);
    zelvan_tpi_file *nested = zelvan_tpi_fopen(ZELVAN_TPI_DIR_RESULTS, "a/b/c.txt", "w");
    // The mask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(old_mask);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(zelvan_tpi_fclose(nested), 0);
    for (const char *dir : {"results", "results/a", "results/a/b"}) {
        struct stat st {
        };
        ASSERT_EQ(stat((data_dir + dir).c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        // The mask 07777 also compares the set-id and sticky bits, which have to be clear.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    EXPECT_TRUE(read_file(data_dir + "results/a/b/c.txt").has_value());

    // An existing directory is fine; a file in the way is not.
    zelvan_tpi_file *again = zelvan_tpi_fopen(ZELVAN_TPI_DIR_RESULTS, "a/d.txt", "w");
    ASSERT_NE(again, nullptr);
    zelvan_tpi_fclose(again);
    // c.txt is a regular file, so it cannot serve as a directory for e.txt.
    EXPECT_EQ(zelvan_tpi_fopen(ZELVAN_TPI_DIR_RESULTS, "a/b/c.txt/e.txt", "w"), nullptr);
    EXPECT_EQ(zelvan_tpi_fopen(ZELVAN_TPI_DIR_DATA, "missing/x.txt", "r"), nullptr);
}

// Reads one line from a pipe, waiting at most `timeout_ms`; nullopt at the end
// of the stream or on time-out.
std::optional<std::string> read_line(int fd, std::string &pending, int timeout_ms)
{
    for (;;) {
        // One read may bring several lines or part of one. With "a\nb" in pending this returns "a"
        // and keeps "b" for the next call.
        if (const size_t end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means that all writers have closed the pipe. An unfinished last line stays in
        // pending and is not returned.
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

TEST(StartUp, WaitsWhileTheEglWaitFileExists)
{
    const std::string wait_file = data_dir + "egl_wait_file";
    write_file(wait_file, "");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Buffered text would otherwise be copied into the child and could be written twice.
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 1);
        // A line-buffered stream of its own, so each waiting line reaches the
        // pipe as it is printed (the inherited stdout is already fully
        // buffered, which setvbuf cannot change once it has been used).
        FILE *lines = fdopen(1, "w");
        setvbuf(lines, nullptr, _IOLBF, 0);
        stdout = lines;
        const bool ok = zelvan_tpi_init();
        zelvan_tpi_shutdown();
        _exit(ok ? 0 : 1);
    }
    // While the parent held a write end, the child's exit would not show as the end of the stream,
    // and the last read_line would run into its time-out.
    close(pipe_fds[1]);
    const std::string waiting = " Waiting for \"egl_wait_file\" file to be deleted";
    std::string pending;

    const auto first = read_line(pipe_fds[0], pending, 5000);
    const zelvan_tpi_uint64 first_at = zelvan_tpi_get_time_ns();
    const auto second = read_line(pipe_fds[0], pending, 5000);
    const zelvan_tpi_uint64 second_at = zelvan_tpi_get_time_ns();
    EXPECT_EQ(first, waiting);
    EXPECT_EQ(second, waiting);
    // The child repeats the message about once a second; the bounds leave room for scheduling
    // delays.
    EXPECT_GT(second_at - first_at, 700 * ms);
    EXPECT_LT(second_at - first_at, 1500 * ms);

    ASSERT_EQ(unlink(wait_file.c_str()), 0);
    const zelvan_tpi_uint64 removed_at = zelvan_tpi_get_time_ns();
    // At most one more waiting line, then the child finishes its start-up.
    int more = 0;
    // Ends when the child exits and its end of the pipe closes. The extra line is possible because
    // the child may have looked for the file just before it was deleted.
    while (const auto line = read_line(pipe_fds[0], pending, 5000)) {
        EXPECT_EQ(*line, waiting);
        ++more;
    }
    const zelvan_tpi_uint64 done_at = zelvan_tpi_get_time_ns();
    close(pipe_fds[0]);
    EXPECT_LE(more, 1);
    EXPECT_LT(done_at - removed_at, 1500 * ms);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
