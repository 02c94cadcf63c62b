// The simulated kernel's driver interface.
//
// The board's kernel runs as a server inside the launcher (`simboard run`),
// which is the ancestor of every process of the run. The preloaded library
// (libsimkernel.so) forwards each operation on a board object (open of a
// device node or computed file, ioctl, mmap, the uevent socket) to it over a
// unix socket; the server runs the driver callbacks below and answers with
// real descriptors passed by SCM_RIGHTS:
//
//   device node   -> one end of a stream socketpair; data a driver post()s is
//                    what read() returns, so poll/select/epoll work natively;
//                    the server sees the hang-up when the last copy of the
//                    descriptor is closed in every process (release()). A file
//                    that signals POLLPRI (signals_priority()) gets a TCP
//                    loopback connection instead, its urgent byte the POLLPRI.
//   dma-buf       -> a memfd of the buffer's size; mmap works natively.
//   sync file     -> the read end of a pipe; readable once signalled.
//   computed file -> a memfd snapshot (read-only opens) or a socketpair whose
//                    writes reach the attribute's store() (write opens);
//                    fopen() for writing gives a stream whose writes are
//                    synchronous stores (their errors reach the writer).
//
// The library also redirects /proc/mounts, /proc/kmsg, /proc/modules,
// /proc/sys/kernel/printk and (device-tree boards) /proc/device-tree.
// sim/README.md describes the whole design and the services built on it.
//
// Objects are recognised by (st_dev, st_ino) of those descriptors, so dup,
// fork, exec and descriptor reuse are all safe.
//
// Threading: every callback here runs with the big kernel lock held (see
// Kernel::lock()), and every Kernel method must be called with it held (it is
// not recursive). Callbacks that sleep must use WaitQueue, which releases the
// lock while waiting. Timer callbacks also run with the lock held.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "board/board.h"
#include "kernel/proto.h"
#include "kernel/unique_fd.h"

namespace sim
{

using UserPtr = std::uint64_t; // an address in the calling process

class Call;
class DmaBuf;
class Fence;
class File;
class Kernel;
class Module;

// ---------------------------------------------------------------------------
// One system call of a client thread. Valid only during the callback it is
// passed to; all helpers return 0 or a negative errno unless stated.
class Call
{
  public:
    virtual ~Call() = default;

    virtual pid_t pid() const = 0; // calling process (as the server sees it)
    virtual pid_t tid() const = 0; // calling thread
    // The descriptor's current status flags (O_NONBLOCK ...), taken at the call.
    virtual int file_flags() const = 0;
    bool nonblock() const { return (file_flags() & O_NONBLOCK) != 0; }

    // copy_from_user / copy_to_user: -EFAULT on a bad address.
    virtual int copy_from_user(void *dst, UserPtr src, size_t n) = 0;
    virtual int copy_to_user(UserPtr dst, const void *src, size_t n) = 0;
    template <class T> int get(UserPtr src, T &out) { return copy_from_user(&out, src, sizeof(T)); }
    template <class T> int put(UserPtr dst, const T &v) { return copy_to_user(dst, &v, sizeof(T)); }

    // A server-side copy of the caller's descriptor `fd` (fget); invalid on -EBADF.
    virtual UniqueFd get_fd(int fd) = 0;
    // Installs `fd` in the caller (fd_install); returns the caller's new
    // descriptor number. `flags` may hold O_CLOEXEC. The fd is consumed.
    virtual int install_fd(UniqueFd fd, int flags) = 0;
    // The same, telling the caller what the descriptor is (a proto::Kind).
    virtual int install_fd_as(UniqueFd fd, int flags, int64_t /*kind*/)
    {
        return install_fd(std::move(fd), flags);
    }

    // A new open file of the node at `path` in the caller (as file_clone_open and
    // fd_install): `file` is its File, made by the driver. The descriptor, or -errno.
    int install_file(const std::string &path, std::unique_ptr<File> file, int flags = O_CLOEXEC);
    // Whether the calling thread has the capability (CAP_SYS_ADMIN ...), as capable().
    virtual bool capable(int cap) const = 0;

    // Sync files and dma-bufs by the caller's descriptor: null when the
    // descriptor is not one (the caller then usually answers -EINVAL).
    std::shared_ptr<Fence> get_fence(int fd);
    std::shared_ptr<DmaBuf> get_dmabuf(int fd);
    // A new descriptor for the fence / buffer in the caller, or -errno. A buffer's
    // descriptor is opened with `access` (O_RDONLY: a writable shared mapping is EACCES).
    int install_fence(const std::shared_ptr<Fence> &f, int flags = O_CLOEXEC);
    int install_dmabuf(const std::shared_ptr<DmaBuf> &b, int flags = O_CLOEXEC,
                       int access = O_RDWR);

    // A signal arrived while the call sleeps: a driver's wait ends with -EINTR.
    virtual bool signal_pending() const = 0;

    // After this call returns, the caller reads (and drops) up to `bytes` of
    // pending data from the file: lets a driver make a descriptor stop being
    // readable (a V4L2 DQBUF taking the buffer that made it readable). The bytes taken are
    // proto::kReadyByte; others met on the way are urgent bytes an urgent post replaced.
    virtual void consume_readable(size_t bytes) = 0;
    // After this call returns, the caller takes the urgent byte `tag` (File::post_urgent)
    // unless a newer one replaced it: the descriptor stops signalling POLLPRI.
    virtual void consume_urgent(uint8_t /*tag*/) {}
};

// ---------------------------------------------------------------------------
// Memory behind an mmap of a device file: the driver names a descriptor the
// client maps (a memfd or a dma-buf's fd) and the offset in it.
struct MmapRequest {
    UserPtr addr = 0; // hint from the caller
    size_t length = 0;
    int prot = 0;
    int flags = 0;    // MAP_SHARED ...
    off_t offset = 0; // offset given to mmap (a driver's fake offset)
    // Filled by the driver:
    int backing_fd = -1; // server descriptor, borrowed (the driver keeps it open)
    off_t backing_offset = 0;
};

// ---------------------------------------------------------------------------
// One open file description of a device node (struct file). A driver
// subclasses it; the kernel creates it through the node's open callback and
// destroys it after release().
class File
{
  public:
    virtual ~File();

    virtual long ioctl(Call &call, unsigned long request, UserPtr arg);
    virtual long mmap(Call &call, MmapRequest &req); // default -ENODEV
    // The opener's descriptor exists: post() works from here on.
    virtual void opened() {}
    // The last descriptor of this open file was closed in every process.
    virtual void release() {}
    // What read(), write() and lseek() do on the opener's descriptor (proto::FileIo bits);
    // by default reads give the posted bytes as a stream and lseek is ESPIPE.
    virtual int64_t io() const { return 0; }
    // Bytes the opener wrote to its descriptor (unless io() refuses writes), in order; by
    // default dropped. Acted on before the writer's next call reaches the kernel.
    virtual void written(std::string_view) {}

    // Makes `data` readable on the opener's descriptor (events, records).
    // Returns false (nothing queued) when the reader's queue is full.
    bool post(std::span<const std::byte> data);
    bool post(std::string_view data)
    {
        return post(std::as_bytes(std::span(data.data(), data.size())));
    }
    // A file whose descriptor can signal an exceptional condition (POLLPRI) besides being
    // readable: it is then one end of a TCP loopback connection (whose urgent byte alone
    // gives POLLPRI without POLLIN) instead of a socketpair.
    virtual bool signals_priority() const { return false; }
    // Such a file's descriptor: `data` (may be empty) then the urgent byte `tag` (not
    // proto::kReadyByte), in one send; the descriptor signals POLLPRI until the caller
    // takes it (Call::consume_urgent). An urgent byte replaces the one before it, which the
    // caller then meets among the readiness bytes it consumes. False when nothing was queued.
    bool post_urgent(std::string_view data, uint8_t tag);

    int open_flags() const { return open_flags_; } // flags given to open()
    pid_t opener() const { return opener_; }
    const std::string &path() const { return path_; }
    bool released() const { return released_; }

  private:
    friend class Kernel;
    friend class KernelImpl;
    int open_flags_ = 0;
    pid_t opener_ = 0;
    std::string path_;
    bool released_ = false;
    int server_end_ = -1; // our end of the socketpair
    Module *owner_ = nullptr;
};

// Creates the File of one open(). Return 0 and set `out`, or a negative errno.
using OpenFn = std::function<long(Call &call, int flags, std::unique_ptr<File> &out)>;

// ---------------------------------------------------------------------------
// A computed sysfs/debugfs/procfs file. show() gives the content at open;
// store() receives each write and returns the bytes taken or -errno (the
// error reaches the writer through fopen'd streams).
struct Attribute {
    std::function<std::string()> show;           // null: not readable (-EACCES)
    std::function<long(std::string_view)> store; // null: not writable (-EACCES)
};

// ---------------------------------------------------------------------------
// A sync file's fence (struct dma_fence with its sync_file).
class Fence : public std::enable_shared_from_this<Fence>
{
  public:
    // `driver` and `timeline` appear in SYNC_IOC_FILE_INFO. A fence belongs to a context
    // (one per timeline, new_context()) with a sequence number; 0 makes a context of its own.
    // Without a `name` its sync file is named "<driver>-<timeline><context>-<seqno>".
    static std::shared_ptr<Fence> create(std::string driver, std::string timeline,
                                         std::string name = {}, uint64_t context = 0,
                                         uint64_t seqno = 1);
    static uint64_t new_context();
    // A fence that signals when all of `parts` have (SYNC_IOC_MERGE).
    static std::shared_ptr<Fence> merge(std::string name,
                                        const std::vector<std::shared_ptr<Fence>> &parts);
    virtual ~Fence() = default;

    // Signals once (later calls do nothing); `error` < 0 marks a failed fence.
    virtual void signal(int error = 0) = 0;
    virtual bool signaled() const = 0;
    // SYNC_IOC_FILE_INFO status: 1 signalled, 0 active, < 0 error.
    virtual int status() const = 0;
    virtual uint64_t timestamp_ns() const = 0; // CLOCK_MONOTONIC at signal, 0 before
    // Runs `fn` (lock held) when the fence signals, at once if it has.
    virtual void on_signal(std::function<void()> fn) = 0;
    virtual std::string name() const = 0; // sync_file name
    virtual std::string driver_name() const = 0;
    virtual std::string timeline_name() const = 0;
    virtual uint64_t context() const = 0;
    virtual uint64_t seqno() const = 0;
    // The single fences this one stands for (itself unless merged).
    virtual std::vector<std::shared_ptr<Fence>> parts() = 0;
};

// ---------------------------------------------------------------------------
// A dma-buf: memfd-backed memory shared between clients and drivers.
class DmaBuf
{
  public:
    virtual ~DmaBuf() = default;
    // A new buffer of `size` bytes (a multiple of the page size); null and
    // *err = -ENOMEM when it cannot be had.
    static std::shared_ptr<DmaBuf> create(size_t size, std::string exporter, int *err = nullptr);

    virtual size_t size() const = 0;
    virtual const std::string &exporter() const = 0; // heap or driver name
    virtual bool cached() const = 0;
    // The server's mapping of the whole buffer (created on first use).
    virtual std::byte *data() = 0;
    // A server descriptor of the buffer, borrowed.
    virtual int fd() = 0;
};

// ---------------------------------------------------------------------------
// Sleeping in a callback: waits with the kernel lock released. `deadline_ns`
// is CLOCK_MONOTONIC (Kernel::now_ns()); 0 waits without limit. Returns
// whether `ready()` became true (false on time-out).
class WaitQueue
{
  public:
    bool wait(const std::function<bool()> &ready, uint64_t deadline_ns = 0);
    void wake_all();

  private:
    std::condition_variable_any cv_;
};

// ---------------------------------------------------------------------------
// A loadable module. The kernel keeps its state ("Live" in /proc/modules),
// its reference count (open files of the nodes it owns) and answers the fake
// insmod/modprobe/rmmod. init() creates the module's nodes and files, exit()
// removes them; the kernel removes anything left owned by the module.
struct ModuleSpec {
    std::string name;    // "zelvan_dp"
    std::string file;    // "zelvan-dp.ko" (insmod accepts any directory)
    size_t size = 65536; // shown in /proc/modules
    // `self` is the module, to own the nodes and files init() creates.
    std::function<long(Kernel &, Module &self)> init;
    std::function<void(Kernel &, Module &self)> exit;
    // Platform devices (names under /sys/bus/platform/devices) the module's
    // driver binds: the kernel creates /sys/bus/platform/drivers/<driver>
    // and the "driver" links while loaded.
    std::string driver;
    std::vector<std::string> binds;
};

class Module
{
  public:
    const std::string &name() const { return spec_.name; }
    bool loaded() const { return loaded_; }
    int refcount() const { return refs_; }

  private:
    friend class KernelImpl;
    friend class Kernel;
    ModuleSpec spec_;
    bool loaded_ = false;
    int refs_ = 0;
};

// ---------------------------------------------------------------------------
class Kernel
{
  public:
    virtual ~Kernel() = default;

    virtual const board::Board &board() const = 0;
    // The big kernel lock; callbacks already hold it. Threads of a driver's
    // own take it with std::lock_guard.
    virtual std::mutex &lock() = 0;

    // --- device nodes ----------------------------------------------------
    // Creates a node at `path` (under /dev or /sys) that looks like
    // character device major:minor to stat(); every open calls `open`.
    // Major 0 keeps it a plain file (a debugfs file with File semantics).
    virtual int add_chrdev(const std::string &path, unsigned major, unsigned minor, OpenFn open,
                           Module *owner = nullptr, mode_t mode = 0666) = 0;
    // Removes the node; files already open stay open until closed.
    virtual void remove_node(const std::string &path) = 0;

    // --- computed files ------------------------------------------------
    virtual int add_attr(const std::string &path, Attribute attr, Module *owner = nullptr,
                         mode_t mode = 0644) = 0;
    // A number knob: reads give the value and a newline, writes parse a
    // number ("%lli", so 0x.. works) into it.
    int add_knob(const std::string &path, long long &value, Module *owner = nullptr);

    // --- static structure (real files on the board's tmpfs) ------------
    // Paths must lie under /dev, /sys or the board's redirected /proc files;
    // anything else is refused with -EPERM, so a driver never writes the host.
    virtual int mkdir_p(const std::string &path, Module *owner = nullptr) = 0;
    virtual int write_file(const std::string &path, std::string_view content,
                           Module *owner = nullptr) = 0;
    virtual int symlink(const std::string &target, const std::string &path,
                        Module *owner = nullptr) = 0;
    virtual int remove(const std::string &path) = 0; // a file, link or whole directory tree

    // --- modules -------------------------------------------------------
    // Registers a module; `load` loads it now (as at boot).
    virtual Module *add_module(ModuleSpec spec, bool load) = 0;
    virtual Module *find_module(std::string_view name) = 0;
    // try_module_get / module_put: a reference that keeps a loaded module in
    // (rmmod answers "in use"), as a driver's open files of a node it did not
    // give the module to hold.
    bool module_get(Module &m)
    {
        if (!m.loaded_)
            return false;
        ++m.refs_;
        module_used(m);
        return true;
    }
    // A file of module `m` was opened (a node it owns, or one that took module_get).
    virtual void module_used(Module & /*m*/) {}
    void module_put(Module &m)
    {
        if (m.refs_ > 0)
            --m.refs_;
    }

    // --- kernel log ----------------------------------------------------
    // Appends one line to /proc/kmsg ("<level>[seconds] text"); `line` has no
    // line end. Level 0-7 as printk's KERN_*.
    virtual void printk(int level, std::string_view line) = 0;
    void kmsg(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    // --- uevents -------------------------------------------------------
    // Broadcasts "action@devpath\0ACTION=..\0DEVPATH=..\0<vars>\0SEQNUM=n\0"
    // to every uevent socket (socket(AF_NETLINK, .., NETLINK_KOBJECT_UEVENT)).
    virtual void uevent(std::string_view action, std::string_view devpath,
                        const std::vector<std::string> &vars) = 0;

    // --- time ----------------------------------------------------------
    virtual uint64_t now_ns() const = 0; // CLOCK_MONOTONIC, as clients see it
    // `wake` runs (lock held) when a signal interrupts a sleeping call, so the driver's
    // waits look at Call::signal_pending().
    virtual void on_interrupt(std::function<void()> /*wake*/) {}
    // A driver thread with a deadline (a vblank) asks for the lock ahead of system calls:
    // urgent(true) before taking it, urgent(false) once held.
    virtual void urgent(bool /*begin*/) {}
    using TimerId = uint64_t;
    // Runs `fn` (lock held) at `deadline_ns`; a past deadline runs it soon.
    virtual TimerId add_timer(uint64_t deadline_ns, std::function<void()> fn) = 0;
    virtual bool cancel_timer(TimerId id) = 0; // false when it already ran

    // --- kmemleak ------------------------------------------------------
    // Records an unreferenced object that the next "scan" of
    // /sys/kernel/debug/kmemleak reports, with a back-trace naming `symbol`
    // in `module` ("[module]" on the back-trace line).
    virtual void kmemleak_leak(size_t size, std::string_view module, std::string_view symbol) = 0;

    // --- fault injection -------------------------------------------------
    // A knob under /sys/kernel/debug/simboard/<name> (see sim/README.md).
    // take_fault() returns true and counts the knob down when it is above 0.
    virtual long long &fault(const std::string &name) = 0;
    bool take_fault(const std::string &name);
};

// The board's kernel (valid in the launcher once it has booted).
Kernel &kernel();

// ---------------------------------------------------------------------------
// Drivers register themselves with SIM_DRIVER; at boot the kernel calls each
// probe (lock held) with the board, in name order. A probe that finds its
// hardware absent from the board returns without doing anything.
using ProbeFn = void (*)(Kernel &kernel);
struct DriverRegistration {
    DriverRegistration(const char *name, ProbeFn probe);
};
#define SIM_DRIVER(ident, probe) static ::sim::DriverRegistration sim_driver_##ident(#ident, probe)

} // namespace sim
