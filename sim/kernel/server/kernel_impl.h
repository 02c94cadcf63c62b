// The kernel server's own state: object tables keyed by (st_dev, st_ino),
// the epoll poller, the timer thread and the client connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>

#include "kernel/driver.h"
#include "kernel/proto.h"

namespace sim
{

struct Key {
    uint64_t dev = 0, ino = 0;
    bool operator==(const Key &) const = default;
    auto operator<=>(const Key &) const = default;
};
struct KeyHash {
    size_t operator()(const Key &k) const
    {
        return std::hash<uint64_t>()(k.dev * 0x9e3779b97f4a7c15ULL ^ k.ino);
    }
};
Key key_of(int fd);                    // fstat; {0,0} on failure
Key key_of_path(const std::string &p); // lstat

class CallImpl;
class FenceImpl;
struct DmaBufInfo;

// What the poller watches.
struct Watch {
    enum Type { DeviceFile, AttrStream, FenceWriter, Uevent, Kmsg, Inotify } type;
    Key key;
};

class KernelImpl final : public Kernel
{
  public:
    explicit KernelImpl(board::Board board);
    ~KernelImpl() override;

    // Lays out the core files and runs the drivers' probes. Lock not held.
    void boot();
    // Accepts clients on `listen_fd` from now on (threads start here).
    void serve(UniqueFd listen_fd);
    // Stops the threads (at the end of the run).
    void shutdown();
    // Devices of the board's filesystems, for the clients' environment.
    std::vector<uint64_t> board_devices() const;
    // Files the launcher binds over /proc entries: (source, target).
    std::vector<std::pair<std::string, std::string>> proc_binds() const;

    // --- Kernel ---
    const board::Board &board() const override { return board_; }
    std::mutex &lock() override { return bkl_; }
    int add_chrdev(const std::string &path, unsigned major, unsigned minor, OpenFn open,
                   Module *owner, mode_t mode) override;
    void remove_node(const std::string &path) override;
    int add_attr(const std::string &path, Attribute attr, Module *owner, mode_t mode) override;
    int mkdir_p(const std::string &path, Module *owner) override;
    int write_file(const std::string &path, std::string_view content, Module *owner) override;
    int symlink(const std::string &target, const std::string &path, Module *owner) override;
    int remove(const std::string &path) override;
    Module *add_module(ModuleSpec spec, bool load) override;
    Module *find_module(std::string_view name) override;
    void printk(int level, std::string_view line) override;
    void uevent(std::string_view action, std::string_view devpath,
                const std::vector<std::string> &vars) override;
    uint64_t now_ns() const override;
    void on_interrupt(std::function<void()> wake) override { interrupt_wakers_.push_back(wake); }
    void urgent(bool begin) override
    {
        if (begin)
            ++urgent_;
        else if (--urgent_ == 0)
            urgent_.notify_all();
    }
    // System calls take the lock in turn (the lock itself is not fair: a thread that lets
    // it go can take it again before a woken one, so busy clients would starve the others),
    // and after any driver thread that asks for it urgently.
    void lock_for_call(std::unique_lock<std::mutex> &lk)
    {
        for (int u; (u = urgent_.load()) > 0;)
            urgent_.wait(u);
        const uint64_t ticket = next_turn_++;
        for (uint64_t s; (s = serving_turn_.load()) != ticket;)
            serving_turn_.wait(s);
        lk.lock();
        ++serving_turn_;
        serving_turn_.notify_all();
    }
    TimerId add_timer(uint64_t deadline_ns, std::function<void()> fn) override;
    bool cancel_timer(TimerId id) override;
    long long &fault(const std::string &name) override;
    void kmemleak_leak(size_t size, std::string_view module, std::string_view symbol) override;
    void module_used(Module &m) override;

    // --- used by the request handlers, fences and buffers (lock held) ---
    void handle(CallImpl &call, const proto::Message &req, proto::Header &reply, UniqueFd &reply_fd,
                std::string &reply_payload);
    void register_fence(const std::shared_ptr<FenceImpl> &f);
    void forget_fence(const Key &k);
    void fence_installed(const std::shared_ptr<FenceImpl> &f); // a client holds it now
    std::shared_ptr<FenceImpl> find_fence(const Key &k);
    std::shared_ptr<DmaBufInfo> register_dmabuf(int fd, size_t size, std::string exporter,
                                                bool cached);
    std::shared_ptr<DmaBufInfo> find_dmabuf(const Key &k);
    std::shared_ptr<DmaBuf> dmabuf_for(const Key &k, UniqueFd fd); // import (lock held)
    // `urgent`: the last byte is the descriptor's urgent byte (one send).
    bool post(File &f, std::span<const std::byte> data, bool urgent = false);
    // A new open file of the node at `path`, made by the driver, installed in the caller.
    int install_file(CallImpl &call, const std::string &path, std::unique_ptr<File> file,
                     int flags);

  private:
    friend class Kernel;
    struct Node {
        std::string path;
        unsigned major = 0, minor = 0;
        mode_t mode = 0;
        OpenFn open;
        Module *owner = nullptr;
    };
    struct Attr {
        std::string path;
        Attribute attr;
        Module *owner = nullptr;
        mode_t mode = 0;
    };
    struct OpenFile {
        std::unique_ptr<File> file;
        UniqueFd server_end;
        Key node_key;
        mode_t mode = 0;
        dev_t rdev = 0;
        Module *owner = nullptr;
        uint64_t watch = 0;
    };
    struct AttrStream {
        Key attr;
        UniqueFd server_end;
        uint64_t watch = 0;
    };
    struct UeventSock {
        UniqueFd server_end;
        uint32_t nl_pid = 0, groups = 0;
        bool bound = false;
        uint64_t watch = 0;
    };
    struct Leak {
        size_t size;
        std::string module, symbol;
        uint64_t addr, when_ns;
        pid_t pid;
    };

    // An open file of `node` (key `nk`): `file` joins the kernel's files; the client's end.
    UniqueFd open_file(Node &node, const Key &nk, CallImpl &call, int flags,
                       std::unique_ptr<File> file, long &err);
    // The attribute `k` opened for writing (access `acc`): the client's end of its stream.
    UniqueFd open_attr_stream(const Key &k, const Attr &attr, int acc, long &err);
    // request handlers
    void op_open(CallImpl &call, const proto::Message &req, proto::Header &reply, UniqueFd &fd);
    long op_ioctl(CallImpl &call, const proto::Message &req);
    void op_mmap(CallImpl &call, const proto::Message &req, proto::Header &reply, UniqueFd &fd);
    void op_identify(const proto::Message &req, proto::Header &reply);
    void op_attr_open(const proto::Message &req, proto::Header &reply, UniqueFd &fd);
    long op_attr_write(const proto::Message &req);
    void op_open_special(const proto::Message &req, proto::Header &reply, UniqueFd &fd);
    void op_uevent_socket(const proto::Message &req, proto::Header &reply, UniqueFd &fd);
    long op_uevent_bind(const proto::Message &req);
    void op_tool(const proto::Message &req, proto::Header &reply, std::string &out);
    void op_fd_link(const proto::Message &req, proto::Header &reply, std::string &out);

    // the fake tools
    int tool_insmod(const std::vector<std::string> &argv, std::string &out, std::string &err);
    int tool_rmmod(const std::vector<std::string> &argv, std::string &out, std::string &err);
    int tool_modprobe(const std::vector<std::string> &argv, std::string &out, std::string &err);
    int tool_mount(const std::vector<std::string> &argv, std::string &out, std::string &err);
    long load_module(Module &m);
    long unload_module(Module &m);

    // core files
    void add_core_files();
    std::string render_modules() const;
    std::string render_mounts() const;
    std::string render_kmemleak() const;
    long kmemleak_store(std::string_view cmd);
    long kmemleak_inject(std::string_view text);

    // threads
    void accept_loop();
    void connection_loop(int fd, pid_t pid);
    void poll_loop();
    void timer_loop();
    uint64_t watch_fd(int fd, uint32_t events, Watch w);
    void unwatch_fd(int fd, uint64_t &id);
    void on_event(const Watch &w, uint32_t events);
    void process_pending_events();
    void drain_attr_streams();
    void drain_attr_stream(AttrStream &s);
    void release_file(const Key &k);
    void flush_kmsg();

    bool board_path(const std::string &path) const;
    void own(Module *owner, const std::string &path);
    UniqueFd memfd_with(std::string_view name, std::string_view content);

    board::Board board_;
    std::mutex bkl_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> urgent_{0};
    std::atomic<uint64_t> next_turn_{0}, serving_turn_{0};
    UniqueFd listen_fd_, epoll_fd_, wake_fd_, inotify_fd_, kmsg_fd_;
    std::thread accept_thread_, poll_thread_, timer_thread_;
    std::vector<int> connections_; // live client connections (shut down at the end)

    std::unordered_map<Key, Node, KeyHash> nodes_;
    std::unordered_map<Key, Attr, KeyHash> attrs_;
    std::unordered_map<Key, OpenFile, KeyHash> files_;
    std::unordered_map<Key, AttrStream, KeyHash> attr_streams_;
    std::unordered_map<Key, UeventSock, KeyHash> uevent_socks_;
    std::unordered_map<Key, std::weak_ptr<FenceImpl>, KeyHash> fences_;
    std::unordered_map<Key, std::shared_ptr<FenceImpl>, KeyHash> client_fences_;
    std::unordered_map<Key, std::shared_ptr<DmaBufInfo>, KeyHash> dmabufs_;
    std::unordered_map<Key, std::weak_ptr<DmaBuf>, KeyHash> imports_;
    std::unordered_map<int, Key> inotify_watches_;
    uint64_t kmsg_watch_ = 0;
    std::unordered_map<uint64_t, Watch> watches_;
    uint64_t next_watch_ = 1;

    std::vector<std::unique_ptr<Module>> modules_;
    std::map<Module *, std::vector<std::string>> owned_;
    std::map<std::string, long long, std::less<>> faults_;

    std::condition_variable_any timer_cv_;
    std::multimap<uint64_t, std::pair<TimerId, std::function<void()>>> timers_;
    TimerId next_timer_ = 1;

    // Calls in progress by (pid, tid), for signals that interrupt them.
    std::map<std::pair<pid_t, pid_t>, CallImpl *> active_calls_;
    std::vector<std::function<void()>> interrupt_wakers_;
    std::deque<std::string> kmsg_backlog_;
    // /dev/kmsg: every record kept ("level,seq,usec,-;text\n") and the files reading them.
    std::deque<std::string> kmsg_records_;
    uint64_t kmsg_seq_ = 0;
    std::set<File *> kmsg_readers_;
    friend class KmsgFile;
    size_t kmsg_backlog_bytes_ = 0;
    uint64_t boot_ns_ = 0;
    uint64_t uevent_seqnum_ = 0;
    int console_levels_[4] = {4, 4, 1, 7};

    // Injected records of a module wait in `leaks_held_` for its next open file.
    std::vector<Leak> leaks_held_, leaks_pending_, leaks_reported_;
    uint64_t next_leak_addr_ = 0xffff888004000000ULL;
};

KernelImpl &kernel_impl();

// Built-in services that need the kernel's internals.
long fence_ioctl(CallImpl &call, const std::shared_ptr<FenceImpl> &f, unsigned long req,
                 UserPtr arg);
long dmabuf_ioctl(CallImpl &call, DmaBufInfo &info, unsigned long req, UserPtr arg);

} // namespace sim
