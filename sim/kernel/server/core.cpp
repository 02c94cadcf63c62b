// The kernel's tables and generic services: nodes, computed files, the
// static tree, modules, the kernel log, uevents, timers, knobs, kmemleak.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include "kernel/server/call.h"
#include "kernel/server/kernel_impl.h"
#include "kernel/server/objects.h"
#include "kernel/server/platform.h"
#include "kernel/pm.h"

namespace sim
{
namespace
{

// Set by the KernelImpl constructor and cleared by its destructor. kernel() and kernel_impl()
// dereference it unchecked, so they may be called only while a kernel exists, and only one may
// exist at a time.
KernelImpl *g_kernel = nullptr;

// A driver's name, which decides its place in the boot order, and the probe that boot() runs. Only
// the pointer is kept, so the name must outlive the registry.
struct Registered {
    const char *name;
    ProbeFn probe;
};
std::vector<Registered> &registry()
{
    // A local static is built on first use, so a DriverRegistration constructed during another
    // source file's static initialisation still finds a valid vector.
    static std::vector<Registered> r;
    return r;
}

constexpr const char *kInternalDir = "/dev/.simboard";
constexpr const char *kKnobDir = "/sys/kernel/debug/simboard";

// "/sys/a/b" gives "/sys/a" and "/dev" gives "/". The callers pass absolute paths; a name without
// a slash would come back unchanged.
std::string dirname_of(const std::string &p)
{
    const auto slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Brings a path, file name or module name to the one form kept in the module list:
// "/lib/snd-board.ko" becomes "snd_board". A name that is only ".ko" is left as it is.
std::string normalise_module(std::string name)
{
    const auto slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0)
        name.resize(name.size() - 3);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace

// Device and inode numbers name a file however it was reached, which is why nodes_ and attrs_ use
// them as keys and clients send them in requests. A failed fstat gives a default Key.
Key key_of(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Key key_of_path(const std::string &p)
{
    struct stat st;
    // lstat, so a symlink gives its own key and not that of its target.
    if (::lstat(p.c_str(), &st) != 0)
        return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Kernel &kernel()
{
    return *g_kernel;
}
KernelImpl &kernel_impl()
{
    return *g_kernel;
}

DriverRegistration::DriverRegistration(const char *name, ProbeFn probe)
{
    // Only records the driver; no probe runs before boot(), when the tables and the device tree
    // exist.
    registry().push_back({name, probe});
}

File::~File() = default;
long File::ioctl(Call &, unsigned long, UserPtr)
{
    return -ENOTTY;
}
long File::mmap(Call &, MmapRequest &)
{
    return -ENODEV;
}
bool File::post(std::span<const std::byte> data)
{
    return kernel_impl().post(*this, data);
}
bool File::post_urgent(std::string_view data, uint8_t tag)
{
    // The tag is sent as the last byte, after the data. A file that does not signal priority posts
    // nothing at all and returns false.
    std::string all(data);
    all.push_back(static_cast<char>(tag));
    return signals_priority() && kernel_impl().post(*this, std::as_bytes(std::span(all.data(), all.size())), true);
}

// The caller must hold the kernel lock. It is released only while sleeping, so ready() runs with
// it held and state it found true is still true on return. Gives false only when the deadline
// passed and the condition still does not hold.
bool WaitQueue::wait(const std::function<bool()> &ready, uint64_t deadline_ns)
{
    std::mutex &m = kernel().lock();
    while (!ready()) {
        // A deadline of zero waits for ever. Others are absolute monotonic times, the clock
        // now_ns() reads. After a timeout ready() is asked once more, as the state may have
        // changed without a wake-up.
        if (deadline_ns == 0)
            cv_.wait(m);
        else if (cv_.wait_until(m, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                                       deadline_ns))) == std::cv_status::timeout)
            return ready();
    }
    return true;
}

void WaitQueue::wake_all()
{
    cv_.notify_all();
}

void Kernel::kmsg(int level, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 bytes here, and printk cuts further.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printk(level, buf);
}

// Exposes a number as a readable and writable file. The callbacks hold a reference to value, so it
// must stay at its address as long as the attribute exists.
int Kernel::add_knob(const std::string &path, long long &value, Module *owner)
{
    Attribute a;
    a.show = [&value] { return std::to_string(value) + "\n"; };
    a.store = [&value](std::string_view text) -> long {
        std::string s(text);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
            s.pop_back();
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts C notation, so "16", "0x10" and "020" all store 16. The end pointer must
        // reach the terminator, which is why trailing newlines are stripped first.
        const long long v = std::strtoll(s.c_str(), &end, 0);
        if (s.empty() || errno || *end)
            return -EINVAL;
        // Assigned only after every check, so rejected text leaves the old value in place.
        value = v;
        return static_cast<long>(text.size());
    };
    return add_attr(path, std::move(a), owner, 0644);
}

// The counter is the number of failures still to come: with 3 written to the knob, the next three
// calls return true and the fourth false. The first use of a name creates the knob at zero.
bool Kernel::take_fault(const std::string &name)
{
    long long &n = fault(name);
    if (n <= 0)
        return false;
    --n;
    return true;
}

// ---------------------------------------------------------------------------

KernelImpl::KernelImpl(board::Board board) : board_(std::move(board))
{
    g_kernel = this;
    // The zero point of log timestamps, set before anything can call printk.
    boot_ns_ = now_ns();
}

KernelImpl::~KernelImpl()
{
    g_kernel = nullptr;
}

uint64_t KernelImpl::now_ns() const
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Confines the file helpers to the board's trees. The slash in "/dev/" matters, as "/devices"
// would otherwise match. Any component starting with ".." and any doubled slash is refused, so the
// prefix test cannot be sidestepped by "/dev/../etc".
bool KernelImpl::board_path(const std::string &path) const
{
    if (path.find("/..") != std::string::npos || path.find("//") != std::string::npos)
        return false;
    return path == "/dev" || path == "/sys" || path.rfind("/dev/", 0) == 0 ||
           path.rfind("/sys/", 0) == 0;
}

// Notes a path for removal when the module unloads. A null owner means that the file belongs to
// the board itself and no unload touches it.
void KernelImpl::own(Module *owner, const std::string &path)
{
    if (owner)
        owned_[owner].push_back(path);
}

// Creates each missing level and gives only those to the owner, so unloading a module leaves
// directories that were there before. A symlink in the path fails with -ENOTDIR, since lstat does
// not follow it.
int KernelImpl::mkdir_p(const std::string &path, Module *owner)
{
    if (!board_path(path))
        return -EPERM;
    // Both roots with their slash are five characters, so the search begins inside the first name.
    // "/sys/bus/usb" is tried as "/sys/bus", then whole, when find returns npos and ends the loop.
    for (size_t pos = 5; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        struct stat st;
        if (::lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return -ENOTDIR;
            continue;
        }
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -errno;
        own(owner, part);
    }
    return 0;
}

// Creates or replaces a file along with its parent directories. Truncating an existing file keeps
// its inode, so a key made from it earlier stays valid.
int KernelImpl::write_file(const std::string &path, std::string_view content, Module *owner)
{
    if (!board_path(path))
        return -EPERM;
    if (int r = mkdir_p(dirname_of(path), owner))
        return r;
    // Must be asked before the open creates the file; a module that rewrites an existing file does
    // not come to own it.
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return -errno;
    // write may take less than asked, so the loop goes on from where it stopped.
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0)
            return -errno;
        done += static_cast<size_t>(n);
    }
    if (!existed)
        own(owner, path);
    return 0;
}

// Replaces whatever file or link had the name, as symlink(2) would fail with EEXIST. The target is
// stored as given and is not checked, so it may dangle.
int KernelImpl::symlink(const std::string &target, const std::string &path, Module *owner)
{
    if (!board_path(path))
        return -EPERM;
    if (int r = mkdir_p(dirname_of(path), owner))
        return r;
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0)
        return -errno;
    own(owner, path);
    return 0;
}

// Deletes a file or a whole tree together with its table entries. The entries must go too, because
// the file system may give a freed inode number to a new file, which would then answer as the old
// device or attribute.
int KernelImpl::remove(const std::string &path)
{
    if (!board_path(path))
        return -EPERM;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return -errno;
    if (S_ISDIR(st.st_mode)) {
        // Names are collected before anything is deleted, so the directory does not change while
        // it is being read.
        std::vector<std::string> entries;
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    entries.push_back(path + "/" + e->d_name);
            ::closedir(d);
        }
        for (const auto &e : entries)
            remove(e);
        nodes_.erase(Key{uint64_t(st.st_dev), uint64_t(st.st_ino)});
        return ::rmdir(path.c_str()) == 0 ? 0 : -errno;
    }
    // The key comes from the lstat above; after the unlink the path could no longer supply it.
    const Key k{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    nodes_.erase(k);
    attrs_.erase(k);
    return ::unlink(path.c_str()) == 0 ? 0 : -errno;
}

// The node on disk is an empty regular file that only supplies a name, a mode and an inode. What
// makes it a device is the nodes_ entry under its key, whose open callback creates the driver's
// File. Adding a path again replaces the entry.
int KernelImpl::add_chrdev(const std::string &path, unsigned major, unsigned minor, OpenFn open,
                           Module *owner, mode_t mode)
{
    if (int r = write_file(path, "", owner))
        return r;
    ::chmod(path.c_str(), mode & 07777);
    const Key k = key_of_path(path);
    nodes_[k] = Node{path, major, minor, mode & 07777, std::move(open), owner};
    return 0;
}

// Unlinks only when the path was a registered node, so a plain file of that name is left alone.
void KernelImpl::remove_node(const std::string &path)
{
    const Key k = key_of_path(path);
    if (nodes_.erase(k))
        ::unlink(path.c_str());
}

// Like add_chrdev, an empty placeholder file plus a table entry; the content comes from the
// callbacks. The chmod is needed because write_file creates with 0644 and the umask applies.
int KernelImpl::add_attr(const std::string &path, Attribute attr, Module *owner, mode_t mode)
{
    if (int r = write_file(path, "", owner))
        return r;
    ::chmod(path.c_str(), mode & 07777);
    attrs_[key_of_path(path)] = Attr{path, std::move(attr), owner, mode & 07777};
    return 0;
}

// Lists each file system once: when debugfs is a plain directory of /sys, both have the same
// st_dev and one entry results.
std::vector<uint64_t> KernelImpl::board_devices() const
{
    std::vector<uint64_t> devs;
    for (const char *p : {"/dev", "/sys", "/sys/kernel/debug"}) {
        struct stat st;
        if (::stat(p, &st) == 0 && std::find(devs.begin(), devs.end(), st.st_dev) == devs.end())
            devs.push_back(st.st_dev);
    }
    return devs;
}

// Pairs of source and target for the /proc files the board replaces. render_mounts also uses the
// targets to hide these binds from the mount list.
std::vector<std::pair<std::string, std::string>> KernelImpl::proc_binds() const
{
    return {{std::string(kInternalDir) + "/proc/kmsg", "/proc/kmsg"},
            {std::string(kInternalDir) + "/proc/modules", "/proc/modules"},
            {std::string(kInternalDir) + "/proc/printk", "/proc/sys/kernel/printk"}};
}

// Returns an anonymous file filled with the content, or an empty descriptor on failure. The offset
// is set back to 0 because whoever receives the descriptor shares it and would otherwise start
// reading at the end.
UniqueFd KernelImpl::memfd_with(std::string_view name, std::string_view content)
{
    UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
    if (!fd)
        return fd;
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0)
            return {};
        done += static_cast<size_t>(n);
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// ---------------------------------------------------------------------------
// Modules

Module *KernelImpl::add_module(ModuleSpec spec, bool load)
{
    auto m = std::make_unique<Module>();
    m->spec_ = std::move(spec);
    // Stored in normal form, the form find_module converts its argument to before comparing.
    m->spec_.name = normalise_module(m->spec_.name);
    Module *raw = m.get();
    modules_.push_back(std::move(m));
    // A failed load is logged but the module stays listed, so the pointer is valid and the tools
    // can try to load it later.
    if (load && load_module(*raw) < 0)
        printk(3, "module " + raw->name() + ": failed to load at boot");
    return raw;
}

Module *KernelImpl::find_module(std::string_view name)
{
    const std::string n = normalise_module(std::string(name));
    for (auto &m : modules_)
        if (m->name() == n)
            return m.get();
    return nullptr;
}

// Lays the driver's sysfs links, runs init and announces the module. Everything made here is owned
// by the module, which lets unload_module undo it.
long KernelImpl::load_module(Module &m)
{
    if (m.loaded_)
        return -EEXIST;
    const ModuleSpec &s = m.spec_;
    if (!s.driver.empty()) {
        const std::string drv = "/sys/bus/platform/drivers/" + s.driver;
        mkdir_p(drv, &m);
        for (const std::string &dev : s.binds) {
            // The bus entry may itself be a link. The real directory is needed for a correct
            // relative link back, and because mkdir_p refuses a symlink as a parent. Devices the
            // board does not have are skipped.
            char *real = ::realpath(("/sys/bus/platform/devices/" + dev).c_str(), nullptr);
            if (!real)
                continue;
            const std::string dir = real;
            std::free(real);
            symlink(relative_link(drv, dir), drv + "/" + dev, &m);
            symlink(relative_link(dir, drv), dir + "/driver", &m);
        }
    }
    // Set before init so that the module already counts as loaded while its own code runs.
    m.loaded_ = true;
    if (s.init) {
        const long r = s.init(*this, m);
        if (r < 0) {
            // Cleared before the clean-up, so unload_module removes the links and files but
            // neither calls exit nor sends a remove event for a module that never came up.
            m.loaded_ = false;
            unload_module(m);
            return r;
        }
    }
    uevent("add", "/module/" + m.name(), {"SUBSYSTEM=module"});
    return 0;
}

// Refuses with -EBUSY while references are held. Otherwise exit runs first, while its files still
// exist, and then the rest is swept away. On a module that is not loaded it only sweeps.
long KernelImpl::unload_module(Module &m)
{
    if (m.refs_ > 0)
        return -EBUSY;
    const bool was_loaded = m.loaded_;
    if (m.loaded_ && m.spec_.exit)
        m.spec_.exit(*this, m);
    m.loaded_ = false;
    // Whatever the module made and did not remove goes now, newest first.
    auto it = owned_.find(&m);
    // Reverse order removes files before the directories that were made for them, so the rmdir of
    // a directory can succeed.
    if (it != owned_.end()) {
        // Directories go only when empty: others may have made entries in them.
        for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) {
            struct stat st;
            // Gone already, most simply because the module's exit removed it.
            if (::lstat(p->c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                ::rmdir(p->c_str());
            else
                remove(*p);
        }
        owned_.erase(it);
    }
    // The file sweep misses entries on paths that existed before the module took them over, as
    // those are not in owned_. Their callbacks belong to the unloaded module and must not be
    // called again.
    for (auto n = nodes_.begin(); n != nodes_.end();)
        n = n->second.owner == &m ? nodes_.erase(n) : std::next(n);
    for (auto a = attrs_.begin(); a != attrs_.end();)
        a = a->second.owner == &m ? attrs_.erase(a) : std::next(a);
    if (was_loaded)
        uevent("remove", "/module/" + m.name(), {"SUBSYSTEM=module"});
    return 0;
}

std::string KernelImpl::render_modules() const
{
    std::string out;
    // Newest module first, as /proc/modules lists them; those registered but not loaded are left
    // out.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        const Module &m = **it;
        if (!m.loaded())
            continue;
        char line[256];
        std::snprintf(line, sizeof line, "%s %zu %d - Live 0x0000000000000000\n", m.name().c_str(),
                      m.spec_.size, m.refcount());
        out += line;
    }
    return out;
}

// Finds the module by the file name it was declared with, not by its module name, and looks only
// at argv[1]; module parameters after it have no effect.
int KernelImpl::tool_insmod(const std::vector<std::string> &argv, std::string &, std::string &err)
{
    if (argv.size() < 2) {
        err = "Usage: insmod [options] filename [args]\n";
        return 1;
    }
    const std::string &file = argv[1];
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is used.
    // "./a/foo.ko" gives "foo.ko".
    const std::string base = file.substr(file.rfind('/') + 1);
    Module *m = nullptr;
    for (auto &mod : modules_)
        if (mod->spec_.file == base)
            m = mod.get();
    if (!m) {
        err = "insmod: ERROR: could not load module " + file + ": No such file or directory\n";
        return 1;
    }
    const long r = load_module(*m);
    if (r < 0) {
        err = "insmod: ERROR: could not insert module " + file + ": " +
              (r == -EEXIST ? std::string("File exists")
                            : std::string(std::strerror(static_cast<int>(-r)))) +
              "\n";
        return 1;
    }
    return 0;
}

// Tries every name even after a failure and reports status 1 if one of them failed. Arguments that
// begin with a dash are skipped.
int KernelImpl::tool_rmmod(const std::vector<std::string> &argv, std::string &, std::string &err)
{
    std::vector<std::string> names;
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i].empty() || argv[i][0] != '-')
            names.push_back(argv[i]);
    if (names.empty()) {
        err = "rmmod: ERROR: missing module name.\n";
        return 1;
    }
    int status = 0;
    for (const std::string &given : names) {
        const std::string name = normalise_module(given);
        Module *m = find_module(name);
        if (!m || !m->loaded()) {
            err += "rmmod: ERROR: Module " + name + " is not currently loaded\n";
            status = 1;
        } else if (unload_module(*m) == -EBUSY) {
            err += "rmmod: ERROR: Module " + name + " is in use\n";
            status = 1;
        }
    }
    return status;
}

// Differs from insmod and rmmod in that a request already fulfilled, loading a loaded module or
// removing an unloaded one, succeeds silently.
int KernelImpl::tool_modprobe(const std::vector<std::string> &argv, std::string &, std::string &err)
{
    bool remove = false;
    std::vector<std::string> names;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-r" || argv[i] == "--remove")
            remove = true;
        else if (!argv[i].empty() && argv[i][0] != '-')
            names.push_back(argv[i]);
        // When loading, only the first name is a module and the rest are its parameters. With -r
        // before them, all names are modules to remove.
        if (!remove && !names.empty())
            break; // modprobe NAME [params]
    }
    if (names.empty()) {
        err = "modprobe: ERROR: missing parameters. See -h.\n";
        return 1;
    }
    utsname u{};
    ::uname(&u);
    int status = 0;
    for (const std::string &given : names) {
        const std::string name = normalise_module(given);
        Module *m = find_module(name);
        if (!m) {
            err += "modprobe: FATAL: Module " + name + " not found in directory /lib/modules/" +
                   u.release + "\n";
            // An unknown name ends the run at once, while a busy module or a failed init only sets
            // the status and goes on.
            return 1;
        }
        if (remove) {
            if (m->loaded() && unload_module(*m) == -EBUSY) {
                err += "modprobe: FATAL: Module " + name + " is in use.\n";
                status = 1;
            }
        } else if (!m->loaded()) {
            const long r = load_module(*m);
            if (r < 0) {
                err += "modprobe: ERROR: could not insert '" + name +
                       "': " + std::strerror(static_cast<int>(-r)) + "\n";
                status = 1;
            }
        }
    }
    return status;
}

// Nothing is really mounted: listing formats render_mounts(), and mounting debugfs sets the knob
// that render_mounts() consults.
int KernelImpl::tool_mount(const std::vector<std::string> &argv, std::string &out, std::string &err)
{
    if (argv.size() == 1) {
        // List as mount(8) does: "SOURCE on TARGET type TYPE (OPTIONS)".
        std::istringstream in(render_mounts());
        std::string src, target, type, opts, line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            if (l >> src >> target >> type >> opts)
                out += src + " on " + target + " type " + type + " (" + opts + ")\n";
        }
        return 0;
    }
    // -t and -o take the following argument with them, so it is not mistaken for a path. The last
    // remaining argument is the target: "-t debugfs none /sys/kernel/debug" mounts on the latter.
    std::string type;
    std::vector<std::string> args;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-t" && i + 1 < argv.size())
            type = argv[++i];
        else if (argv[i] == "-o" && i + 1 < argv.size())
            ++i;
        else if (!argv[i].empty() && argv[i][0] != '-')
            args.push_back(argv[i]);
    }
    const std::string target = args.empty() ? "" : args.back();
    if (type == "debugfs" && (target == "/sys/kernel/debug" || target == "/sys/kernel/debug/")) {
        // Each failed attempt uses up one count of the fail_mount knob, so a test can make a mount
        // fail a set number of times and then succeed.
        if (take_fault("fail_mount")) {
            err = "mount: /sys/kernel/debug: permission denied.\n";
            return 32;
        }
        fault("debugfs_mounted") = 1;
        return 0;
    }
    err = "mount: " + (target.empty() ? std::string("(none)") : target) +
          ": only debugfs on /sys/kernel/debug can be mounted on the simulated board.\n";
    return 32;
}

// ---------------------------------------------------------------------------
// Kernel log

void KernelImpl::printk(int level, std::string_view line)
{
    // Builds two forms of one line: text with level and time for the /proc/kmsg FIFO, and a record
    // with a sequence number for /dev/kmsg readers. At level 6 and 1234567890 ns the first begins
    // "<6>[    1.234567] " and the second "6,0,1234567,-;" if it is the first line.
    const uint64_t t = now_ns() - boot_ns_;
    char head[48];
    std::snprintf(head, sizeof head, "<%d>[%5llu.%06llu] ", std::clamp(level, 0, 7),
                  static_cast<unsigned long long>(t / 1000000000ULL),
                  static_cast<unsigned long long>(t % 1000000000ULL / 1000));
    std::string text(head);
    // Whole lines only, and one write each so readers never see half a line.
    text.append(line.substr(0, std::min<size_t>(line.size(), 1000)));
    // Newlines inside the message become spaces, so one call makes exactly one line and a reader
    // can rely on the newline as its end.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text += '\n';
    // /dev/kmsg's record of the same line, for every reader.
    char rec[64];
    std::snprintf(rec, sizeof rec, "%d,%llu,%llu,-;", std::clamp(level, 0, 7),
                  static_cast<unsigned long long>(kmsg_seq_++),
                  static_cast<unsigned long long>(t / 1000));
    // Drops the "<level>[time] " head and keeps the text with its newline.
    std::string record = rec + text.substr(std::strlen(head));
    // Open readers get the record now; the kept copy serves files opened later. The limit of 4096
    // bounds what an opening reader is sent.
    for (File *f : kmsg_readers_)
        f->post(record);
    kmsg_records_.push_back(std::move(record));
    if (kmsg_records_.size() > 4096)
        kmsg_records_.pop_front();
    kmsg_backlog_bytes_ += text.size();
    kmsg_backlog_.push_back(std::move(text));
    // Bytes are counted, not lines. With no reader the FIFO fills up and then this queue does,
    // until old lines are dropped at 1 MiB.
    while (kmsg_backlog_bytes_ > (1u << 20)) { // the ring overwrites the oldest
        kmsg_backlog_bytes_ -= kmsg_backlog_.front().size();
        kmsg_backlog_.pop_front();
    }
    flush_kmsg();
}

// Moves queued lines to the FIFO until it is full or the queue is empty. Before add_core_files
// opens the FIFO nothing is written, and lines logged by then wait here for the next call.
void KernelImpl::flush_kmsg()
{
    while (!kmsg_backlog_.empty() && kmsg_fd_) {
        const std::string &l = kmsg_backlog_.front();
        // These lines are shorter than PIPE_BUF, so a non-blocking write takes a line whole or not
        // at all and a line stays queued until it fits.
        ssize_t n = ::write(kmsg_fd_.get(), l.data(), l.size());
        if (n < 0)
            break; // full: the poller resumes on EPOLLOUT
        kmsg_backlog_bytes_ -= l.size();
        kmsg_backlog_.pop_front();
    }
    if (kmsg_watch_ && epoll_fd_) {
        epoll_event ev{};
        // EPOLLOUT is asked for only while lines wait. A FIFO with room is always writable, so
        // leaving it on would wake the poller without end.
        ev.events = kmsg_backlog_.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT);
        ev.data.u64 = kmsg_watch_;
        ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, kmsg_fd_.get(), &ev);
    }
}

// ---------------------------------------------------------------------------
// uevents

void KernelImpl::uevent(std::string_view action, std::string_view devpath,
                        const std::vector<std::string> &vars)
{
    // The kernel's netlink format: "add@/module/foo", then KEY=value strings, each closed by a
    // NUL.
    std::string msg;
    auto add = [&](std::string_view s) {
        msg.append(s);
        msg.push_back('\0');
    };
    add(std::string(action) + "@" + std::string(devpath));
    add("ACTION=" + std::string(action));
    add("DEVPATH=" + std::string(devpath));
    for (const auto &v : vars)
        add(v);
    // Counts every event, even one that nobody receives, so a listener can notice a gap.
    add("SEQNUM=" + std::to_string(++uevent_seqnum_));
    for (auto it = uevent_socks_.begin(); it != uevent_socks_.end();) {
        UeventSock &s = it->second;
        // A bound socket receives only if it joined group 1, the lowest bit of its mask. One not
        // yet bound receives everything.
        if (s.bound && !(s.groups & 1)) {
            ++it;
            continue;
        }
        ssize_t n = ::send(s.server_end.get(), msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The client's end is closed. The watch must be removed while the descriptor is still
        // open, before erase destroys the entry.
        if (n < 0 && (errno == EPIPE || errno == ECONNREFUSED || errno == ECONNRESET)) {
            unwatch_fd(s.server_end.get(), s.watch);
            it = uevent_socks_.erase(it);
        } else
            ++it; // a full queue drops the event, as netlink does
    }
}

// ---------------------------------------------------------------------------
// Timers

Kernel::TimerId KernelImpl::add_timer(uint64_t deadline_ns, std::function<void()> fn)
{
    // The caller must hold bkl_, since timer_loop reads the table under it. The deadline is
    // absolute, on the now_ns() clock.
    const TimerId id = next_timer_++;
    timers_.emplace(deadline_ns, std::make_pair(id, std::move(fn)));
    // The loop may be asleep until a later deadline, so it has to wake and look at the first entry
    // again.
    timer_cv_.notify_all();
    return id;
}

// Searches all entries, as they are ordered by deadline and not by id. False means that the timer
// already ran, is running now or was never added.
bool KernelImpl::cancel_timer(TimerId id)
{
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.first == id) {
            timers_.erase(it);
            return true;
        }
    return false;
}

// Runs on a thread of its own until stopping_ is set. Callbacks are called with bkl_ held, so they
// may use kernel state freely but must not lock it themselves or block for long.
void KernelImpl::timer_loop()
{
    std::unique_lock<std::mutex> lk(bkl_);
    while (!stopping_) {
        if (timers_.empty()) {
            timer_cv_.wait(lk);
            continue;
        }
        const uint64_t due = timers_.begin()->first;
        if (now_ns() < due) {
            // Every wake-up goes back to the top, because the lock was released meanwhile: an
            // earlier timer may have come, this one may be cancelled, or the kernel may be
            // stopping.
            timer_cv_.wait_until(
                lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
            continue;
        }
        // Moved out and erased before the call, so the callback can add or cancel timers, itself
        // included, without disturbing an entry in use.
        auto fn = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        fn();
    }
}

// ---------------------------------------------------------------------------
// Knobs

long long &KernelImpl::fault(const std::string &name)
{
    // Returns the counter of that name, creating it at zero with a knob file on first use. The
    // knob refers to the value inside the table, so entries must never be erased or moved.
    auto it = faults_.find(name);
    if (it == faults_.end()) {
        it = faults_.emplace(name, 0).first;
        add_knob(std::string(kKnobDir) + "/" + name, it->second, nullptr);
    }
    return it->second;
}

// ---------------------------------------------------------------------------
// kmemleak

void KernelImpl::kmemleak_leak(size_t size, std::string_view module, std::string_view symbol)
{
    // A new leak is only pending: it has its time and address, but shows up in the report after a
    // scan.
    leaks_pending_.push_back(
        Leak{size, std::string(module), std::string(symbol), next_leak_addr_, now_ns(), 0});
    // Rounds up to 64 bytes so that objects do not overlap: a size of 100 advances the address by
    // 128.
    next_leak_addr_ += (size + 63) & ~size_t(63);
}

// Turns the leaks held for this module into pending ones, dated now. They are then erased from the
// held list, so each injected record leaks once.
void KernelImpl::module_used(Module &m)
{
    const auto of_module = [&](const Leak &l) { return l.module == m.name(); };
    for (const Leak &l : leaks_held_)
        if (of_module(l))
            kmemleak_leak(l.size, l.module, l.symbol);
    std::erase_if(leaks_held_, of_module);
}

long KernelImpl::kmemleak_inject(std::string_view text)
{
    // One record per line: SIZE [MODULE [SYMBOL]]. A record of one of the board's
    // modules is made when a file of the module is next opened, as the driver's own
    // leak would be: a reader that cleared kmemleak before opening the device finds it.
    std::istringstream in{std::string(text)};
    std::string line;
    // Lines are gathered first and applied after the loop, so one bad line rejects the whole write
    // and leaves no half of it behind.
    std::vector<Leak> add;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string size_s, module, symbol;
        if (!(l >> size_s))
            continue;
        char *end = nullptr;
        errno = 0;
        const unsigned long long size = std::strtoull(size_s.c_str(), &end, 0);
        // The minus sign needs its own test because strtoull accepts "-1" and wraps it to a huge
        // value. Sizes from 1 byte to 4 GiB inclusive pass, in decimal, hex or octal.
        if (errno || *end || size == 0 || size > (1ULL << 32) || size_s[0] == '-')
            return -EINVAL;
        l >> module >> symbol;
        // "128 foo" is reported as foo_probe in module foo, and "128" alone as kmalloc_trace with
        // no module.
        if (symbol.empty())
            symbol = module.empty() ? "kmalloc_trace" : module + "_probe";
        add.push_back(Leak{static_cast<size_t>(size), module, symbol, 0, 0, 0});
    }
    for (auto &l : add) {
        // A module the board knows has its leak held until module_used(), under the board's
        // spelling of the name so that the comparison there matches. Any other leaks at once.
        if (Module *m = l.module.empty() ? nullptr : find_module(l.module)) {
            l.module = m->name();
            leaks_held_.push_back(std::move(l));
        } else {
            kmemleak_leak(l.size, l.module, l.symbol);
        }
    }
    return static_cast<long>(text.size());
}

long KernelImpl::kmemleak_store(std::string_view cmd)
{
    // Shell writes usually end in a newline, which must go before the exact comparisons.
    while (!cmd.empty() && std::isspace(static_cast<unsigned char>(cmd.back())))
        cmd.remove_suffix(1);
    if (cmd == "scan") {
        // A scan moves pending leaks to the report. clear empties only the report, so a leak still
        // pending at that time appears with the next scan.
        for (auto &l : leaks_pending_)
            leaks_reported_.push_back(std::move(l));
        leaks_pending_.clear();
    } else if (cmd == "clear") {
        leaks_reported_.clear();
    } else if (cmd == "off" || cmd == "stack=on" || cmd == "stack=off" || cmd == "scan=on" ||
               cmd == "scan=off" || cmd.rfind("scan=", 0) == 0) {
        // accepted, nothing to simulate
    } else
        return -EINVAL;
    return static_cast<long>(cmd.size());
}

std::string KernelImpl::render_kmemleak() const
{
    std::string out;
    char buf[256];
    // Only scanned leaks are printed. Age counts from the moment of the leak, not from the scan
    // that found it.
    for (const Leak &l : leaks_reported_) {
        const double age = static_cast<double>(now_ns() - l.when_ns) / 1e9;
        std::snprintf(buf, sizeof buf, "unreferenced object 0x%016llx (size %zu):\n",
                      static_cast<unsigned long long>(l.addr), l.size);
        out += buf;
        // Dividing by 4000000 counts one jiffy per 4 ms, so two leaks 20 ms apart differ by 5.
        std::snprintf(buf, sizeof buf, "  comm \"kworker/0:1\", pid 42, jiffies %llu (age %.3fs)\n",
                      4294892296ULL + static_cast<unsigned long long>(l.when_ns / 4000000), age);
        out += buf;
        out += "  hex dump (first 32 bytes):\n";
        out += "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n";
        out += "    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n";
        out += "  backtrace (crc 0):\n";
        out += "    [<ffffffff812a1b2c>] __kmalloc+0x3c/0x170\n";
        // The module in brackets is printed only for leaks that have one; the others look like
        // built-in kernel code.
        if (l.module.empty())
            std::snprintf(buf, sizeof buf, "    [<ffffffff81401234>] %s+0x1c/0x90\n",
                          l.symbol.c_str());
        else
            std::snprintf(buf, sizeof buf, "    [<ffffffffc0a01234>] %s+0x34/0x120 [%s]\n",
                          l.symbol.c_str(), l.module.c_str());
        out += buf;
        out += "    [<ffffffff81000e3d>] do_syscall_64+0x5d/0x90\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// /proc/mounts as the board shows it

std::string KernelImpl::render_mounts() const
{
    std::ifstream in("/proc/self/mounts");
    std::string line, out;
    const auto binds = proc_binds();
    static const std::vector<std::string> dev_binds = {"/dev/null",   "/dev/zero",    "/dev/full",
                                                       "/dev/random", "/dev/urandom", "/dev/tty"};
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string src, target, type, opts;
        if (!(l >> src >> target >> type >> opts))
            continue;
        // The board's own plumbing is not part of the machine it pretends to be.
        if (target.rfind(kInternalDir, 0) == 0 ||
            std::any_of(binds.begin(), binds.end(), [&](auto &b) { return b.second == target; }) ||
            std::find(dev_binds.begin(), dev_binds.end(), target) != dev_binds.end())
            continue;
        // The mount really exists throughout; the knob decides whether it is shown. This method is
        // const, so it looks the knob up directly instead of through fault(), which could create
        // it. A missing knob counts as mounted.
        if (target == "/sys/kernel/debug") {
            if (faults_.count("debugfs_mounted") && faults_.at("debugfs_mounted") == 0)
                continue;
            out += "debugfs /sys/kernel/debug debugfs rw,nosuid,nodev,noexec,relatime 0 0\n";
        } else if (target == "/sys")
            out += "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n";
        else if (target == "/dev")
            out += "udev /dev devtmpfs rw,nosuid,relatime,mode=755 0 0\n";
        else
            out += line + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Boot

// An open /dev/kmsg: records as the kernel's, one per read (EINVAL when the buffer is too
// small), seeking is a no-op; written lines are logged.
class KmsgFile final : public File
{
  public:
    explicit KmsgFile(KernelImpl &k) : k_(k) {}
    // One line a read and a seek that returns 0, as the client's side carries them out on the
    // descriptor.
    int64_t io() const override { return proto::kIoLines | proto::kIoSeekZero; }
    void opened() override
    {
        // The history is posted before the file joins the readers, so old records come first and
        // none arrives twice.
        for (const std::string &r : k_.kmsg_records_)
            post(r);
        k_.kmsg_readers_.insert(this);
    }
    void release() override { k_.kmsg_readers_.erase(this); }
    // Each written line is logged, at the level of a leading "<N>" (default 4).
    void written(std::string_view data) override
    {
        // A write need not end at a newline, so the rest is kept for the next one. "<3>disk\nhalf"
        // logs "disk" at level 3 and keeps "half".
        pending_.append(data);
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string_view line(pending_.data(), nl);
            int level = 4;
            if (line.size() >= 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' &&
                line[1] <= '7') {
                level = line[1] - '0';
                line.remove_prefix(3);
            }
            // line points into pending_, so it has to be logged before the erase below.
            k_.printk(level, line);
            pending_.erase(0, nl + 1);
        }
    }
    // Also covers a file destroyed without release(); printk would otherwise post to a dead
    // pointer. Erasing twice does no harm.
    ~KmsgFile() override { k_.kmsg_readers_.erase(this); }

  private:
    KernelImpl &k_;
    std::string pending_; // a line not yet ended
};

// Creates the files that exist on any board, whatever its drivers. All have a null owner, so no
// module unload removes them.
void KernelImpl::add_core_files()
{
    const std::string internal = kInternalDir;
    mkdir_p(internal + "/proc", nullptr);
    ::chmod(internal.c_str(), 0711);

    // /proc/kmsg: a FIFO the kernel keeps open for writing, so a blocking
    // open never waits for a writer and an empty non-blocking read is EAGAIN.
    const std::string fifo = internal + "/proc/kmsg";
    ::mkfifo(fifo.c_str(), 0400);
    // Opened for reading and writing, so the open itself does not wait for a reader and a write
    // never fails for lack of one. Non-blocking, so a full FIFO makes flush_kmsg stop instead of
    // hanging the kernel.
    kmsg_fd_.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));

    // /dev/kmsg: each open reads every kept record from the first, one record a read.
    add_chrdev(
        "/dev/kmsg", 1, 11,
        [this](Call &, int, std::unique_ptr<File> &out) -> long {
            out = std::make_unique<KmsgFile>(*this);
            return 0;
        },
        nullptr, 0644);
    add_attr(internal + "/proc/modules", Attribute{[this] { return render_modules(); }, nullptr},
             nullptr, 0444);
    Attribute printk_attr;
    printk_attr.show = [this] {
        char b[64];
        std::snprintf(b, sizeof b, "%d\t%d\t%d\t%d\n", console_levels_[0], console_levels_[1],
                      console_levels_[2], console_levels_[3]);
        return std::string(b);
    };
    printk_attr.store = [this](std::string_view text) -> long {
        int v[4];
        // sscanf needs a terminated string, which a string_view does not promise.
        const std::string s(text);
        // Fewer than four numbers are fine: "7" sets the first level and leaves the other three.
        const int n = std::sscanf(s.c_str(), "%d %d %d %d", &v[0], &v[1], &v[2], &v[3]);
        if (n < 1)
            return -EINVAL;
        for (int i = 0; i < n; ++i) {
            if (v[i] < 0 || v[i] > 15)
                return -EINVAL;
            console_levels_[i] = v[i];
        }
        return static_cast<long>(text.size());
    };
    add_attr(internal + "/proc/printk", std::move(printk_attr), nullptr, 0644);

    // debugfs
    mkdir_p("/sys/kernel/debug/sync", nullptr);
    add_attr("/sys/kernel/debug/kmemleak",
             Attribute{[this] { return render_kmemleak(); },
                       [this](std::string_view c) { return kmemleak_store(c); }},
             nullptr, 0644);
    mkdir_p(kKnobDir, nullptr);
    // Write-only, with no show callback. Text written here goes through kmemleak_inject and then
    // shows up in the kmemleak file beside it.
    add_attr(std::string(kKnobDir) + "/kmemleak_inject",
             Attribute{nullptr, [this](std::string_view t) { return kmemleak_inject(t); }}, nullptr,
             0200);
    // The board starts with debugfs shown as mounted; writing 0 to this knob hides it until a
    // mount sets it back to 1.
    fault("debugfs_mounted") = 1;
    // Called only to create the knob file, so that it can be set before the first mount attempt.
    fault("fail_mount");
}

// Holds bkl_ from start to end, so no timer callback runs on a half-built board. Core files come
// first, then power management and the platform's devices, and last the drivers, whose probes can
// count on all of these.
void KernelImpl::boot()
{
    std::lock_guard<std::mutex> lk(bkl_);
    add_core_files();
    pm::init(*this);
    lay_out_platform(*this);
    auto regs = registry();
    // Registration order depends on how the static initialisers of separate source files happen to
    // run, which C++ leaves open. Sorting by name makes every boot probe in the same order.
    std::sort(regs.begin(), regs.end(),
              [](auto &a, auto &b) { return std::strcmp(a.name, b.name) < 0; });
    for (const auto &r : regs)
        r.probe(*this);
}

} // namespace sim
