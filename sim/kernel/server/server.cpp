// The kernel server's threads and the handlers of client requests.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kernel/server/call.h"
#include "kernel/server/kernel_impl.h"
#include "kernel/server/objects.h"

namespace sim
{

using proto::Header;
using proto::Message;

// ---------------------------------------------------------------------------
// Threads

void KernelImpl::serve(UniqueFd listen_fd)
{
    // The epoll, wake and inotify descriptors must exist before the watches are added and the
    // threads start, since the poller uses them without further checks.
    listen_fd_ = std::move(listen_fd);
    epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    inotify_fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    {
        std::lock_guard<std::mutex> lk(bkl_);
        // The wake-up borrows the Kmsg type because on_event acts on that type for EPOLLOUT alone,
        // so this EPOLLIN does nothing beyond ending the wait.
        watch_fd(wake_fd_.get(), EPOLLIN, Watch{Watch::Kmsg, {}}); // wakes the poller to stop
        if (kmsg_fd_)
            kmsg_watch_ = watch_fd(kmsg_fd_.get(), 0, Watch{Watch::Kmsg, {}});
        watch_fd(inotify_fd_.get(), EPOLLIN, Watch{Watch::Inotify, {}});
        // Files opened before the threads ran (none normally) and pending kmsg lines.
        flush_kmsg();
    }
    poll_thread_ = std::thread([this] { poll_loop(); });
    timer_thread_ = std::thread([this] { timer_loop(); });
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void KernelImpl::shutdown()
{
    // Set before any thread is woken, so that each one sees it when it looks again.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lk(bkl_);
        timer_cv_.notify_all();
        // The sockets are shut down, not closed: the blocked receive returns, and the connection's
        // own thread does the closing and removes the entry.
        for (int c : connections_)
            ::shutdown(c, SHUT_RDWR);
    }
    // The eventfd is not read back, so it stays readable and the poller cannot sleep through the
    // request to stop.
    uint64_t one = 1;
    if (wake_fd_ && ::write(wake_fd_.get(), &one, sizeof one) < 0) {
    }
    if (listen_fd_)
        ::shutdown(listen_fd_.get(), SHUT_RDWR);
    // The joinable test lets this run when serve() did not start the threads, or a second time.
    for (std::thread *t : {&accept_thread_, &poll_thread_, &timer_thread_})
        if (t->joinable())
            t->join();
}

void KernelImpl::accept_loop()
{
    while (!stopping_) {
        int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EINVAL is what accept reports once shutdown() has shut the listening socket, so it
            // ends the loop like the flag does.
            if (stopping_ || errno == EINVAL || errno == EBADF)
                return;
            continue;
        }
        // The peer's pid is read once per connection. Together with the thread id in each request
        // it forms the key of active_calls_.
        ucred cred{};
        socklen_t len = sizeof cred;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        {
            std::lock_guard<std::mutex> lk(bkl_);
            // Listed before its thread starts, so shutdown() can reach the connection from the
            // beginning.
            connections_.push_back(fd);
        }
        std::thread([this, fd, pid = cred.pid] { connection_loop(fd, pid); }).detach();
    }
}

void KernelImpl::connection_loop(int fd, pid_t pid)
{
    Message req;
    // Each request gets one reply, except kInterrupt, which gets none. The loop ends on a failed
    // receive or send, a broken call or a stopping server.
    while (proto::recv_msg(fd, req)) {
        Header reply;
        reply.op = proto::kDone;
        reply.tid = req.h.tid;
        UniqueFd reply_fd;
        std::string payload;
        {
            // Created unlocked and handed to lock_for_call to take. Everything up to the end of
            // this block runs under the kernel lock.
            std::unique_lock<std::mutex> lk(bkl_, std::defer_lock);
            lock_for_call(lk);
            if (stopping_)
                break;
            // Closes and shell writes that happened before this request are
            // acted on first, so their effects are in order.
            process_pending_events();
            drain_attr_streams();
            if (req.h.op == proto::kInterrupt) {
                // The thread's call, if still the one the signal interrupted, ends.
                auto it = active_calls_.find({pid, req.h.tid});
                // An interrupt can arrive late. If it names serial 7 and the thread is already in
                // call 8, the serials differ and the new call is left alone.
                if (it != active_calls_.end() && it->second->serial() == req.h.a[0]) {
                    it->second->interrupt();
                    for (auto &wake : interrupt_wakers_)
                        wake();
                }
                continue;
            }
            // Slot 4 is passed on just for ioctls because other requests use it differently;
            // kMmap, for one, packs protection and flags there.
            CallImpl call(fd, pid, req.h.tid,
                          req.h.op == proto::kIoctl ? static_cast<int>(req.h.a[4]) : 0,
                          req.h.a[proto::kSerial]);
            // The table points at an object on this stack, so the entry must be erased before the
            // block ends and `call` is destroyed.
            active_calls_[{pid, req.h.tid}] = &call;
            handle(call, req, reply, reply_fd, payload);
            active_calls_.erase({pid, req.h.tid});
            if (call.broken())
                break;
        }
        // The reply goes out after the lock is released, so a client slow to read does not hold up
        // the others. reply_fd closes our copy of the descriptor at the end of the iteration.
        const int raw = reply_fd.get();
        if (!proto::send_msg(fd, reply, proto::bytes(payload),
                             reply_fd ? std::span<const int>(&raw, 1) : std::span<const int>()))
            break;
    }
    std::lock_guard<std::mutex> lk(bkl_);
    // The number leaves the list before it is closed. Otherwise shutdown() could act on an
    // unrelated descriptor that had reused it.
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd),
                       connections_.end());
    ::close(fd);
}

// Events carry a running id, not a pointer or descriptor number, so an event still in flight for a
// removed watch finds no entry and is ignored.
uint64_t KernelImpl::watch_fd(int fd, uint32_t events, Watch w)
{
    const uint64_t id = next_watch_++;
    watches_.emplace(id, w);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev);
    return id;
}

void KernelImpl::unwatch_fd(int fd, uint64_t &id)
{
    // An id of 0 means no watch. It is set to 0 below, so a second call does nothing. Call this
    // while fd is still open, since epoll needs the number to remove it.
    if (!id)
        return;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(id);
    id = 0;
}

void KernelImpl::poll_loop()
{
    while (!stopping_) {
        epoll_event ev;
        // The wait happens without the lock. Events are level-triggered, so a request thread may
        // already have handled the same one in process_pending_events, and handlers must accept
        // finding nothing to do.
        const int n = ::epoll_wait(epoll_fd_.get(), &ev, 1, -1);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> lk(bkl_);
        if (stopping_)
            return;
        const uint64_t id = ev.data.u64; // epoll_event is packed: copy before use
        auto it = watches_.find(id);
        if (it == watches_.end())
            continue; // its object went while the event was on the way
        // A copy is needed because on_event may erase this very entry from watches_.
        const Watch w = it->second;
        on_event(w, ev.events);
    }
}

void KernelImpl::process_pending_events()
{
    // Takes what is ready now, without waiting and at most 64 events; the rest stay queued for the
    // poller or the next request.
    epoll_event evs[64];
    const int n = ::epoll_wait(epoll_fd_.get(), evs, 64, 0);
    for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;
        // Looked up afresh for each event, as handling an earlier one may have removed this watch.
        auto it = watches_.find(id);
        if (it != watches_.end()) {
            const Watch w = it->second;
            on_event(w, evs[i].events);
        }
    }
}

void KernelImpl::on_event(const Watch &w, uint32_t events)
{
    switch (w.type) {
    case Watch::DeviceFile: {
        auto it = files_.find(w.key);
        if (it == files_.end())
            return;
        // Data is read before the hang-up below is acted on, so the last bytes written before a
        // close still reach the driver.
        if (events & EPOLLIN) { // data written to a device file goes to its driver
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(it->second.server_end.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
                it->second.file->written(std::string_view(buf, static_cast<size_t>(n)));
        }
        if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))
            release_file(w.key);
        return;
    }
    case Watch::AttrStream: {
        auto it = attr_streams_.find(w.key);
        if (it == attr_streams_.end())
            return;
        drain_attr_stream(it->second);
        if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
            // The watch goes first: erasing the stream closes its socket, and the descriptor must
            // still be open for epoll to drop it.
            unwatch_fd(it->second.server_end.get(), it->second.watch);
            attr_streams_.erase(it);
        }
        return;
    }
    case Watch::FenceWriter: {
        // No reader is left in any process: the clients' reference is gone.
        auto it = client_fences_.find(w.key);
        if (it == client_fences_.end())
            return;
        // No id is stored with the fence, so its watch is found by type and key. If none matches,
        // id stays 0 and unwatch_fd returns at once.
        uint64_t id = 0;
        for (auto &[wid, ww] : watches_)
            if (ww.type == Watch::FenceWriter && ww.key == w.key)
                id = wid;
        unwatch_fd(it->second->writer(), id);
        // The reference is moved out so that the fence is destroyed after its map entry is gone,
        // since the destructor calls back into forget_fence.
        auto keep = std::move(it->second);
        client_fences_.erase(it);
        return; // `keep` may destroy the fence now
    }
    case Watch::Uevent: {
        auto it = uevent_socks_.find(w.key);
        if (it == uevent_socks_.end())
            return;
        char buf[4096];
        // Whatever a client sends on its uevent socket is read and thrown away.
        while (::recv(it->second.server_end.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) {
            unwatch_fd(it->second.server_end.get(), it->second.watch);
            uevent_socks_.erase(it);
        }
        return;
    }
    case Watch::Kmsg:
        if (events & EPOLLOUT)
            flush_kmsg();
        return;
    case Watch::Inotify: {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        // The descriptor is non-blocking, so the loop ends when the queue is empty. Records vary
        // in length: each is a header plus e->len bytes of name.
        while ((n = ::read(inotify_fd_.get(), buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                p += sizeof(inotify_event) + e->len;
                // Removing a watch makes inotify queue a final IN_IGNORED record. Its descriptor
                // is no longer in the map, so it is skipped here.
                auto wi = inotify_watches_.find(e->wd);
                if (wi == inotify_watches_.end() ||
                    !(e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)))
                    continue;
                // The buffer's (or TCP device file's) file is released everywhere: it is gone.
                dmabufs_.erase(wi->second);
                imports_.erase(wi->second);
                release_file(wi->second);
                ::inotify_rm_watch(inotify_fd_.get(), e->wd);
                inotify_watches_.erase(wi);
            }
        }
        return;
    }
    }
}

void KernelImpl::release_file(const Key &k)
{
    // A TCP device file can be reported closed by both epoll and inotify; the second report finds
    // no entry and stops here.
    auto it = files_.find(k);
    if (it == files_.end())
        return;
    // Taken out of the table before the driver's release() runs, so lookups made from there no
    // longer find the file.
    OpenFile of = std::move(it->second);
    files_.erase(it);
    unwatch_fd(of.server_end.get(), of.watch);
    // Both fields are set first because post() tests them and then refuses to send to a file on
    // its way out.
    of.file->released_ = true;
    of.file->server_end_ = -1;
    of.file->release();
    // Gives back the reference that open_file took on the node's owner.
    if (of.owner && of.owner->refs_ > 0)
        --of.owner->refs_;
}

void KernelImpl::drain_attr_stream(AttrStream &s)
{
    // The attribute may no longer exist. Its stream is still read so that the data does not pile
    // up, but the bytes are dropped.
    auto a = attrs_.find(s.attr);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s.server_end.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        // store() runs once for each chunk received, so a write longer than 4096 bytes reaches it
        // in pieces.
        if (a != attrs_.end() && a->second.attr.store)
            a->second.attr.store(std::string_view(buf, static_cast<size_t>(n)));
    }
}

void KernelImpl::drain_attr_streams()
{
    // Goes through every stream instead of relying on events, since process_pending_events handles
    // a limited batch. Draining does not erase entries, so the iteration stays valid.
    for (auto &[k, s] : attr_streams_)
        drain_attr_stream(s);
}

bool KernelImpl::post(File &f, std::span<const std::byte> data, bool urgent)
{
    if (f.server_end_ < 0 || f.released_)
        return false;
    // Space for the whole message is checked beforehand, as a stream could otherwise accept part
    // of it. With a limit of 212992 and 212000 bytes queued, 32 more need 213056 in total, and the
    // call returns false with nothing sent.
    int queued = 0, limit = 0;
    socklen_t len = sizeof limit;
    ::ioctl(f.server_end_, SIOCOUTQ, &queued);
    ::getsockopt(f.server_end_, SOL_SOCKET, SO_SNDBUF, &limit, &len);
    // Each send costs its bytes plus about a kilobyte of accounting.
    if (static_cast<size_t>(queued) + data.size() + 1024 > static_cast<size_t>(limit))
        return false;
    if (urgent) // the urgent byte must end one send
        return ::send(f.server_end_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL | MSG_OOB) ==
               static_cast<ssize_t>(data.size());
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(f.server_end_, data.data() + done, data.size() - done,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        // False tells the caller that nothing went out. Once some bytes have been sent they cannot
        // be taken back, and the answer is true.
        if (n < 0)
            return done == 0 ? false : true;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Fences and dma-bufs

void KernelImpl::register_fence(const std::shared_ptr<FenceImpl> &f)
{
    // The table holds a weak pointer, so registering a fence does not keep it alive;
    // client_fences_ does that while clients hold descriptors.
    fences_[f->key()] = f;
}

void KernelImpl::forget_fence(const Key &k)
{
    auto it = fences_.find(k);
    // The system may already have given the same pipe inode to a newer fence. That entry has not
    // expired and must be kept.
    if (it != fences_.end() && it->second.expired())
        fences_.erase(it);
}

void KernelImpl::fence_installed(const std::shared_ptr<FenceImpl> &f)
{
    // A fence installed several times needs a single strong reference and a single watch, both
    // ended by the FenceWriter event.
    if (client_fences_.count(f->key()))
        return;
    client_fences_[f->key()] = f;
    watch_fd(f->writer(), 0, Watch{Watch::FenceWriter, f->key()}); // EPOLLERR: no readers left
}

std::shared_ptr<FenceImpl> KernelImpl::find_fence(const Key &k)
{
    auto it = fences_.find(k);
    // Null covers both an unknown key and a fence that has already been destroyed.
    return it == fences_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<DmaBufInfo> KernelImpl::register_dmabuf(int fd, size_t size, std::string exporter,
                                                        bool cached)
{
    auto info = std::make_shared<DmaBufInfo>();
    info->key = key_of(fd);
    info->size = size;
    info->exporter = std::move(exporter);
    info->cached = cached;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The /proc path leads inotify to the memfd itself. Both close events are wanted, because the
    // last descriptor closed may have been opened read-only.
    info->watch = ::inotify_add_watch(inotify_fd_.get(), path, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (info->watch >= 0)
        inotify_watches_[info->watch] = info->key;
    // This strong reference keeps the record after the server's own buffer object is gone, until
    // inotify reports the close.
    dmabufs_[info->key] = info;
    return info;
}

std::shared_ptr<DmaBufInfo> KernelImpl::find_dmabuf(const Key &k)
{
    auto it = dmabufs_.find(k);
    return it == dmabufs_.end() ? nullptr : it->second;
}

std::shared_ptr<DmaBuf> KernelImpl::dmabuf_for(const Key &k, UniqueFd fd)
{
    auto info = find_dmabuf(k);
    if (!info)
        return nullptr;
    // An import that is still alive is shared, so its users get one object and one mapping. The fd
    // passed in is then closed on return, as it was given by value.
    auto it = imports_.find(k);
    if (it != imports_.end())
        if (auto b = it->second.lock())
            return b;
    std::shared_ptr<DmaBuf> b = std::make_shared<DmaBufImpl>(info, std::move(fd));
    // Stored weakly, replacing an expired entry if there was one, so the cache does not prolong
    // the import's life.
    imports_[k] = b;
    return b;
}

// ---------------------------------------------------------------------------
// Requests

namespace
{

// 0 or -errno; `theirs` goes to the client, `mine` stays here.
int socket_pair(int type, UniqueFd &mine, UniqueFd &theirs)
{
    int sv[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0)
        return -errno;
    mine.reset(sv[0]);
    theirs.reset(sv[1]);
    return 0;
}

// A connected TCP loopback pair, for a descriptor that signals POLLPRI: its urgent byte
// does, without POLLIN while it is the only data. The connection accepted is checked to be
// ours. Both ends send at once (no Nagle); theirs resets on close, leaving no TIME_WAIT.
int tcp_pair(UniqueFd &mine, UniqueFd &theirs)
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0 for the system to choose, and getsockname reads the chosen one back
    // into `a` for the connect below.
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -errno;
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client || ::connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -errno;
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(client.get(), reinterpret_cast<sockaddr *>(&local), &len);
    for (;;) {
        sockaddr_in peer{};
        len = sizeof peer;
        UniqueFd server(::accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC));
        if (!server)
            return -errno;
        // Any local process can connect to the listener. Ours is recognised by comparing the
        // peer's address and port with the client socket's own.
        if (peer.sin_port != local.sin_port || peer.sin_addr.s_addr != local.sin_addr.s_addr)
            continue; // someone else's connection
        const int one = 1;
        const linger abort_close{1, 0};
        ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        mine = std::move(server);
        theirs = std::move(client);
        return 0;
    }
}

// Read-only needs show, write-only needs store, and O_RDWR fails both exceptions, so it needs the
// two together.
bool attr_allows(const Attribute &a, int acc)
{
    return (acc == O_WRONLY || a.show) && (acc == O_RDONLY || a.store);
}

} // namespace

// Handlers that yield a single number have it stored in the reply here, while the others fill the
// reply themselves. An unknown request is answered with -ENOSYS and the connection goes on.
void KernelImpl::handle(CallImpl &call, const Message &req, Header &reply, UniqueFd &reply_fd,
                        std::string &reply_payload)
{
    switch (req.h.op) {
    case proto::kOpen:
        return op_open(call, req, reply, reply_fd);
    case proto::kIoctl:
        reply.a[0] = op_ioctl(call, req);
        reply.a[1] = static_cast<int64_t>(call.consumed());
        reply.a[2] = call.urgent_consumed();
        return;
    case proto::kMmap:
        return op_mmap(call, req, reply, reply_fd);
    case proto::kIdentify:
        return op_identify(req, reply);
    case proto::kAttrOpen:
        return op_attr_open(req, reply, reply_fd);
    case proto::kAttrWrite:
        reply.a[0] = op_attr_write(req);
        return;
    case proto::kOpenSpecial:
        return op_open_special(req, reply, reply_fd);
    case proto::kUeventSocket:
        return op_uevent_socket(req, reply, reply_fd);
    case proto::kUeventBind:
        reply.a[0] = op_uevent_bind(req);
        return;
    case proto::kTool:
        return op_tool(req, reply, reply_payload);
    case proto::kFdLink:
        return op_fd_link(req, reply, reply_payload);
    default:
        reply.a[0] = -ENOSYS;
    }
}

UniqueFd KernelImpl::open_file(Node &node, const Key &nk, CallImpl &call, int flags,
                               std::unique_ptr<File> file, long &err)
{
    UniqueFd mine, theirs;
    const bool priority = file->signals_priority();
    if (int r = priority ? tcp_pair(mine, theirs) : socket_pair(SOCK_STREAM, mine, theirs)) {
        err = r;
        return {};
    }
    // The raw numbers are kept because `mine` is moved into the table entry before the last use of
    // its descriptor.
    int sv[2] = {mine.get(), theirs.get()};
    // A large send buffer is requested because post() refuses a message that does not fit into
    // what is left of it.
    const int big = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    file->open_flags_ = flags;
    file->opener_ = call.pid();
    file->path_ = node.path;
    file->server_end_ = sv[0];
    file->owner_ = node.owner;
    // Keyed by the client's end, since that is the descriptor later requests will name.
    const Key fk = key_of(sv[1]);
    OpenFile of;
    of.file = std::move(file);
    of.node_key = nk;
    // A node with major number 0 is not presented as a character device and gets mode 0.
    of.mode = node.major ? (S_IFCHR | node.mode) : 0;
    of.rdev = makedev(node.major, node.minor);
    of.owner = node.owner;
    if (node.owner) {
        // The owner stays referenced until release_file, which lowers the count again.
        ++node.owner->refs_;
        module_used(*node.owner);
    }
    of.server_end = std::move(mine);
    // A file that takes no writes and polls like the kernel's card is never writable:
    // the opener's end gets a send buffer its own unread bytes fill (they are never
    // read here), so poll reports POLLOUT no more than the kernel's does.
    const int64_t io = of.file->io();
    uint32_t watch_events = EPOLLIN | EPOLLRDHUP;
    if ((io & proto::kIoNoWrite) && (io & proto::kIoReadMask) == proto::kIoEvents) {
        const int smallest = 1;
        ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        const char fill[256] = {};
        while (::send(sv[1], fill, sizeof fill, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        // EPOLLIN is dropped because the filler just sent stays unread, and level-triggered
        // polling would report it without end.
        watch_events = EPOLLRDHUP;
    }
    of.watch = watch_fd(sv[0], watch_events, Watch{Watch::DeviceFile, fk});
    // A TCP end's hang-up travels through the network stack; its last close is told at
    // once by inotify, as a memfd's.
    if (priority) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", sv[1]);
        const int wd = ::inotify_add_watch(inotify_fd_.get(), path, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        // The inotify entry has the same key as the DeviceFile watch, so either event leads
        // release_file to this file.
        if (wd >= 0)
            inotify_watches_[wd] = fk;
    }
    // Moving the entry moves just the pointer to the File, so this reference stays good. opened()
    // comes last, when the driver can already be found by key and can post data.
    File &opened = *of.file;
    files_.emplace(fk, std::move(of));
    opened.opened();
    return theirs;
}

int KernelImpl::install_file(CallImpl &call, const std::string &path, std::unique_ptr<File> file,
                             int flags)
{
    // Nodes are keyed by device and inode, so a path has to be searched for one by one. No match
    // gives -ENODEV.
    for (auto &[k, node] : nodes_)
        if (node.path == path) {
            long err = -ENODEV;
            UniqueFd theirs = open_file(node, k, call, flags, std::move(file), err);
            if (!theirs)
                return static_cast<int>(err);
            return call.install_fd_as(std::move(theirs), flags & O_CLOEXEC, proto::kDeviceFile);
        }
    return -ENODEV;
}

void KernelImpl::op_open(CallImpl &call, const Message &req, Header &reply, UniqueFd &reply_fd)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    const int flags = static_cast<int>(req.h.a[2]);
    // Success with kNone is the answer when neither table below knows the key.
    reply.a[0] = 0;
    reply.a[1] = proto::kNone;
    if (auto n = nodes_.find(k); n != nodes_.end()) {
        Node &node = n->second;
        if (node.owner && !node.owner->loaded()) {
            reply.a[0] = -ENODEV;
            return;
        }
        std::unique_ptr<File> file;
        const long r = node.open ? node.open(call, flags, file) : -ENODEV;
        // An open that reports success without producing a file is treated as -ENODEV.
        if (r < 0 || !file) {
            reply.a[0] = r < 0 ? r : -ENODEV;
            return;
        }
        long err = 0;
        UniqueFd theirs = open_file(node, k, call, flags, std::move(file), err);
        if (!theirs) {
            reply.a[0] = err;
            return;
        }
        // The File was moved into the table by open_file, so its mode and io flags are read back
        // through the key of the client's end.
        const OpenFile &of = files_.at(key_of(theirs.get()));
        reply.a[1] = proto::kDeviceFile;
        reply.a[2] = node.major ? of.mode : 0;
        reply.a[3] = static_cast<int64_t>(of.rdev);
        reply.a[4] = static_cast<int64_t>(k.dev);
        reply.a[5] = static_cast<int64_t>(k.ino);
        reply.a[6] = of.file->io();
        reply_fd = std::move(theirs);
        return;
    }
    if (auto a = attrs_.find(k); a != attrs_.end()) {
        Attr &attr = a->second;
        const int acc = flags & O_ACCMODE;
        if (!attr_allows(attr.attr, acc)) {
            reply.a[0] = -EACCES;
            return;
        }
        if (acc == O_RDONLY) {
            // A read-only open gets a snapshot: show() runs now, and later changes do not appear
            // in this descriptor.
            reply_fd = memfd_with("sysfs", attr.attr.show());
            reply.a[0] = reply_fd ? 0 : -ENOMEM;
            reply.a[1] = proto::kAttr;
            return;
        }
        long err = 0;
        reply_fd = open_attr_stream(k, attr, acc, err);
        reply.a[0] = err;
        reply.a[1] = reply_fd ? proto::kAttrStream : proto::kNone;
    }
}

UniqueFd KernelImpl::open_attr_stream(const Key &k, const Attr &attr, int acc, long &err)
{
    UniqueFd mine, theirs;
    if (int r = socket_pair(SOCK_STREAM, mine, theirs)) {
        err = r;
        return {};
    }
    int sv[2] = {mine.get(), theirs.get()};
    // For O_RDWR the value is queued before our sending side is shut, so the client reads the
    // content and then end of file. A write-only stream gives end of file straight away.
    if (acc == O_RDWR) {
        const std::string content = attr.attr.show();
        // A fresh pair's buffer holds any attribute; a failed send only leaves it unreadable.
        (void)::send(sv[0], content.data(), content.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(sv[0], SHUT_WR);
    const Key sk = key_of(sv[1]);
    AttrStream s;
    s.attr = k;
    s.server_end = std::move(mine);
    s.watch = watch_fd(sv[0], EPOLLIN | EPOLLRDHUP, Watch{Watch::AttrStream, sk});
    attr_streams_.emplace(sk, std::move(s));
    return theirs;
}

long KernelImpl::op_ioctl(CallImpl &call, const Message &req)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    const auto request = static_cast<unsigned long>(req.h.a[2]);
    const auto arg = static_cast<UserPtr>(req.h.a[3]);
    // The key is tried as a device file, then a dma-buf, then a fence. A descriptor that is none
    // of these answers -ENOTTY.
    if (auto f = files_.find(k); f != files_.end())
        return f->second.file->ioctl(call, request, arg);
    if (auto b = find_dmabuf(k))
        return dmabuf_ioctl(call, *b, request, arg);
    if (auto f = find_fence(k))
        return fence_ioctl(call, f, request, arg);
    return -ENOTTY;
}

void KernelImpl::op_mmap(CallImpl &call, const Message &req, Header &reply, UniqueFd &reply_fd)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    auto f = files_.find(k);
    if (f == files_.end()) {
        reply.a[0] = -ENODEV;
        return;
    }
    MmapRequest m;
    m.addr = static_cast<UserPtr>(req.h.a[2]);
    m.length = static_cast<size_t>(req.h.a[3]);
    // Slot 4 holds the protection in its low 32 bits and the flags in the high ones: 0x100000003
    // means protection 3 and flags 1.
    m.prot = static_cast<int>(req.h.a[4] & 0xffffffff);
    m.flags = static_cast<int>(req.h.a[4] >> 32);
    m.offset = static_cast<off_t>(req.h.a[5]);
    const long r = f->second.file->mmap(call, m);
    if (r < 0) {
        reply.a[0] = r;
        return;
    }
    // The reply closes its descriptor once sent, so it gets a duplicate and the driver's own stays
    // open. A driver that set no backing descriptor ends in -ENODEV.
    const int dup = m.backing_fd >= 0 ? ::fcntl(m.backing_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (dup < 0) {
        reply.a[0] = -ENODEV;
        return;
    }
    reply_fd.reset(dup);
    reply.a[0] = 0;
    reply.a[1] = m.backing_offset;
}

void KernelImpl::op_identify(const Message &req, Header &reply)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    // Stays kNone if no table knows the key. The slots filled below depend on the kind; dma-bufs,
    // fences, uevent sockets and attribute streams report their kind alone.
    reply.a[0] = proto::kNone;
    if (auto f = files_.find(k); f != files_.end()) {
        reply.a[0] = proto::kDeviceFile;
        reply.a[1] = f->second.mode;
        reply.a[2] = static_cast<int64_t>(f->second.rdev);
        reply.a[3] = static_cast<int64_t>(f->second.node_key.dev);
        reply.a[4] = static_cast<int64_t>(f->second.node_key.ino);
        reply.a[5] = f->second.file->io();
    } else if (auto n = nodes_.find(k); n != nodes_.end()) {
        reply.a[0] = proto::kNode;
        reply.a[1] = n->second.major ? (S_IFCHR | n->second.mode) : 0;
        reply.a[2] = static_cast<int64_t>(makedev(n->second.major, n->second.minor));
    } else if (auto a = attrs_.find(k); a != attrs_.end()) {
        reply.a[0] = proto::kAttr;
        reply.a[5] = (a->second.attr.show ? int64_t{proto::kAttrReadable} : 0) |
                     (a->second.attr.store ? int64_t{proto::kAttrWritable} : 0);
    }
    else if (dmabufs_.count(k))
        reply.a[0] = proto::kDmaBuf;
    else if (find_fence(k))
        reply.a[0] = proto::kFence;
    else if (uevent_socks_.count(k))
        reply.a[0] = proto::kUevent;
    else if (attr_streams_.count(k))
        reply.a[0] = proto::kAttrStream;
}

void KernelImpl::op_fd_link(const Message &req, Header &reply, std::string &out)
{
    // What the kernel's files are called in /proc/<pid>/fd: the node's path, the dma-buf
    // file system's name with the buffer's, the sync file's anonymous inode.
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    reply.a[0] = 0;
    if (auto f = files_.find(k); f != files_.end()) {
        reply.a[1] = proto::kDeviceFile;
        out = f->second.file->path();
    } else if (auto b = find_dmabuf(k)) {
        reply.a[1] = proto::kDmaBuf;
        // A buffer named "frame" shows as "/dmabuf:frame"; an unnamed one leaves nothing after the
        // colon.
        out = "/dmabuf:" + b->name;
    } else if (find_fence(k)) {
        reply.a[1] = proto::kFence;
        out = "anon_inode:sync_file";
    } else
        reply.a[0] = -ENOENT;
}

void KernelImpl::op_attr_open(const Message &req, Header &reply, UniqueFd &reply_fd)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    const int acc = static_cast<int>(req.h.a[2]) & O_ACCMODE;
    auto a = attrs_.find(k);
    if (a == attrs_.end()) {
        // Positive answers are classifications, not errors: 0 comes with a descriptor and negative
        // values are errnos.
        reply.a[0] = nodes_.count(k) ? 2 : 1; // a device node, or a plain file
        return;
    }
    const Attribute &attr = a->second.attr;
    if (acc == O_WRONLY) {
        reply.a[0] = -EINVAL; // nothing to read: the library opens these itself
        return;
    }
    if (!attr_allows(attr, acc)) {
        reply.a[0] = -EACCES;
        return;
    }
    reply_fd = memfd_with("sysfs", attr.show());
    reply.a[0] = reply_fd ? 0 : -ENOMEM;
}

long KernelImpl::op_attr_write(const Message &req)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    auto a = attrs_.find(k);
    if (a == attrs_.end())
        return -ENOENT;
    if (!a->second.attr.store)
        return -EACCES;
    // The payload goes to store() in one piece, and its result, count or error, is the reply.
    return a->second.attr.store(
        std::string_view(reinterpret_cast<const char *>(req.payload.data()), req.payload.size()));
}

void KernelImpl::op_open_special(const Message &req, Header &reply, UniqueFd &reply_fd)
{
    const std::string path = req.text();
    if (path == "/proc/mounts" || path == "/proc/self/mounts") {
        // The mount table is rendered at open time, so the client reads the state of that moment.
        reply_fd = memfd_with("mounts", render_mounts());
        reply.a[0] = reply_fd ? 0 : -ENOMEM;
        return;
    }
    reply.a[0] = -ENOENT;
}

void KernelImpl::op_uevent_socket(const Message &req, Header &reply, UniqueFd &reply_fd)
{
    (void)req;
    // Sequenced packets keep each uevent one message, as netlink datagrams
    // are, and tell us when the client's last copy is closed.
    UniqueFd mine, theirs;
    if (int r = socket_pair(SOCK_SEQPACKET, mine, theirs)) {
        reply.a[0] = r;
        return;
    }
    int sv[2] = {mine.get(), theirs.get()};
    const Key k = key_of(sv[1]);
    UeventSock s;
    s.server_end = std::move(mine);
    // Hang-up alone is watched. The socket is entered unbound and gets its port and groups from
    // op_uevent_bind.
    s.watch = watch_fd(sv[0], EPOLLRDHUP, Watch{Watch::Uevent, k});
    uevent_socks_.emplace(k, std::move(s));
    reply.a[0] = 0;
    reply_fd = std::move(theirs);
}

long KernelImpl::op_uevent_bind(const Message &req)
{
    const Key k{static_cast<uint64_t>(req.h.a[0]), static_cast<uint64_t>(req.h.a[1])};
    auto it = uevent_socks_.find(k);
    if (it == uevent_socks_.end())
        return -EBADF;
    const auto port = static_cast<uint32_t>(req.h.a[2]);
    // A socket can be bound once; a second attempt gives -EINVAL, even with the same port.
    if (it->second.bound)
        return -EINVAL;
    // Port 0 skips the search for clashes, so several sockets may hold it.
    if (port != 0)
        for (auto &[ok, s] : uevent_socks_)
            if (s.bound && s.nl_pid == port) {
                pollfd p{s.server_end.get(), POLLRDHUP, 0};
                if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)))
                    continue;       // closed; the poller has not seen it yet
                return -EADDRINUSE; // a port is one socket's
            }
    it->second.bound = true;
    it->second.nl_pid = port;
    it->second.groups = static_cast<uint32_t>(req.h.a[3]);
    return 0;
}

void KernelImpl::op_tool(const Message &req, Header &reply, std::string &out)
{
    std::vector<std::string> argv;
    const std::string text = req.text();
    // Arguments are separated by NULs. "insmod", NUL, "a.ko", NUL gives two arguments: the final
    // NUL adds no empty one, while two NULs in a row inside the text do.
    for (size_t i = 0; i < text.size();) {
        const size_t z = text.find('\0', i);
        argv.push_back(text.substr(i, z == std::string::npos ? std::string::npos : z - i));
        if (z == std::string::npos)
            break;
        i = z + 1;
    }
    std::string so, se;
    // Status 2 stands when no tool was named or the name is unknown; otherwise the tool's own
    // result replaces it.
    int status = 2;
    if (argv.empty())
        se = "simboard: no tool named\n";
    else if (argv[0] == "insmod")
        status = tool_insmod(argv, so, se);
    else if (argv[0] == "rmmod")
        status = tool_rmmod(argv, so, se);
    else if (argv[0] == "modprobe")
        status = tool_modprobe(argv, so, se);
    else if (argv[0] == "mount")
        status = tool_mount(argv, so, se);
    else
        se = "simboard: unknown tool " + argv[0] + "\n";
    reply.a[0] = status;
    // Both outputs travel in one payload, and this length tells where standard output ends and
    // error text begins.
    reply.a[1] = static_cast<int64_t>(so.size());
    out = so + se;
    // An oversized result is cut at the end, so error text is lost before standard output.
    if (out.size() > proto::kMaxPayload)
        out.resize(proto::kMaxPayload);
}

} // namespace sim
