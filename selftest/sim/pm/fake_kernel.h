// A stand-in for the board's kernel: computed files in a map, a clock the
// check moves by hand (timers run as it passes them), the log and leak
// records kept for inspection. Enough for the power-management core, which
// uses nothing else.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "kernel/pm.h"

namespace pmtest
{

// Acts as the kernel for one check: it registers the power-management core on itself when
// constructed, then keeps what the core hands it. Attributes are kept by path and timers by
// deadline; a check reaches the core through the attributes' show and store functions and by
// moving the clock. Directories, symlinks, plain files, device nodes, modules and uevents are
// accepted and dropped, so a path made that way cannot be read back here.
class FakeKernel final : public sim::Kernel
{
  public:
    struct Leak {
        size_t size;
        std::string module, symbol;
    };

    FakeKernel() { sim::pm::init(*this); }

    // --- what the checks use
    bool has(const std::string &path) const { return attrs_.count(path) != 0; }
    std::string read(const std::string &path)
    {
        auto it = attrs_.find(path);
        // A missing path or one without a show function fails the check but does not stop it: the
        // caller gets an empty string and goes on.
        if (it == attrs_.end() || !it->second.show) {
            ADD_FAILURE() << "no readable file " << path;
            return {};
        }
        return it->second.show();
    }
    // Bytes taken or -errno, as the store answers.
    long write(const std::string &path, std::string_view text)
    {
        auto it = attrs_.find(path);
        if (it == attrs_.end() || !it->second.store) {
            ADD_FAILURE() << "no writable file " << path;
            return -ENOENT;
        }
        return it->second.store(text);
    }
    // Moves the clock by `ms`, running each timer at its time.
    void advance_ms(uint64_t ms)
    {
        const uint64_t end = now_ + ms * 1000000ULL;
        // Looks at the earliest timer afresh each round, because a callback may add or cancel
        // timers. From 1.0 s, advance_ms(100) runs a timer due at 1.05 s and also one which that
        // callback adds for 1.08 s.
        while (!timers_.empty() && timers_.begin()->first <= end) {
            auto it = timers_.begin();
            now_ = std::max(now_, it->first);
            // The entry is erased before the call, so the callback can change timers_ freely and
            // is no longer counted as pending.
            auto fn = std::move(it->second.second);
            timers_.erase(it);
            fn();
        }
        now_ = end;
    }
    size_t pending_timers() const { return timers_.size(); }
    std::vector<std::string> log;
    std::vector<Leak> leaks;

    // --- the kernel
    const sim::board::Board &board() const override { return board_; }
    std::mutex &lock() override { return mu_; }
    int add_chrdev(const std::string &, unsigned, unsigned, sim::OpenFn, sim::Module *,
                   mode_t) override
    {
        return 0;
    }
    void remove_node(const std::string &) override {}
    int add_attr(const std::string &path, sim::Attribute attr, sim::Module *, mode_t) override
    {
        attrs_[path] = std::move(attr);
        return 0;
    }
    int mkdir_p(const std::string &, sim::Module *) override { return 0; }
    int write_file(const std::string &, std::string_view, sim::Module *) override { return 0; }
    int symlink(const std::string &, const std::string &, sim::Module *) override { return 0; }
    int remove(const std::string &path) override { return attrs_.erase(path) ? 0 : -ENOENT; }
    sim::Module *add_module(sim::ModuleSpec, bool) override { return nullptr; }
    sim::Module *find_module(std::string_view) override { return nullptr; }
    void printk(int, std::string_view line) override { log.emplace_back(line); }
    void uevent(std::string_view, std::string_view, const std::vector<std::string> &) override {}
    uint64_t now_ns() const override { return now_; }
    TimerId add_timer(uint64_t deadline_ns, std::function<void()> fn) override
    {
        timers_.emplace(deadline_ns, std::make_pair(next_timer_, std::move(fn)));
        return next_timer_++;
    }
    bool cancel_timer(TimerId id) override
    {
        // The map is ordered by deadline, so an id has to be searched for. A timer that has
        // already run is gone and gives false.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.first == id) {
                timers_.erase(it);
                return true;
            }
        return false;
    }
    void kmemleak_leak(size_t size, std::string_view module, std::string_view symbol) override
    {
        leaks.push_back({size, std::string(module), std::string(symbol)});
    }
    // The first use of a name creates it as 0, and the reference stays valid while other names are
    // added.
    long long &fault(const std::string &name) override { return faults_[name]; }

  private:
    sim::board::Board board_;
    std::mutex mu_;
    std::map<std::string, sim::Attribute> attrs_;
    uint64_t now_ = 1000000000ULL;
    // A multimap, since several timers may share a deadline; those run in the order they were
    // added.
    std::multimap<uint64_t, std::pair<TimerId, std::function<void()>>> timers_;
    TimerId next_timer_ = 1;
    std::map<std::string, long long> faults_;
};

} // namespace pmtest
