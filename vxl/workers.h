// One set of threads for work that is shared out by index: started once and
// kept for every phase of a command (render: reading the file, the block
// bounds, the rays, the PNG) instead of new ones for each. A phase wakes the
// waiting helpers rather than starting them, and a helper that wakes only
// after the work is gone is not waited for. vxlShareOut serves a command
// with one phase (preview's pictures) from a set made for it; vxlShareRuns
// gives each thread a number and runs of indices, and stops at a failure.
#ifndef VXL_VXL_WORKERS_H
#define VXL_VXL_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

class VxlWorkers {
public:
    // This thread and up to threads - 1 helpers (fewer if the system gives
    // fewer: the results are the same).
    explicit VxlWorkers(unsigned threads) {
        for (unsigned n = 1; n < threads; ++n) {
            try {
                helpers_.emplace_back([this]() { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    ~VxlWorkers() {
        {
            // Woken under the lock, as thread checkers like it.
            const std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        for (std::thread& t : helpers_)
            t.join();
    }

    VxlWorkers(const VxlWorkers&) = delete;
    VxlWorkers& operator=(const VxlWorkers&) = delete;

    unsigned threads() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    // Runs work(0) ... work(count - 1) on up to `most` threads, this one
    // among them, each taking the next index as it is free; returns when all
    // are done. The work of one index must not depend on any other's.
    void share(std::int64_t count, unsigned most, const std::function<void(std::int64_t)>& work) {
        if (count <= 0)
            return;
        if (most <= 1 || count == 1 || helpers_.empty()) {
            for (std::int64_t i = 0; i < count; ++i)
                work(i);
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            work_ = &work;
            count_ = count;
            next_.store(0);
            // Helpers beyond `most` - 1 stay asleep.
            seats_ = most - 1;
            ++round_;
            wake_.notify_all();
        }
        run(work, count);
        std::unique_lock<std::mutex> hold(mutex_);
        // Every index has been taken once `next_` passes the count; the ones
        // still at work are counted in busy_.
        idle_.wait(hold, [&]() { return busy_ == 0; });
        work_ = nullptr;
        count_ = 0;
    }

private:
    void run(const std::function<void(std::int64_t)>& work, std::int64_t count) {
        for (std::int64_t i; (i = next_.fetch_add(1)) < count;)
            work(i);
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&]() { return stopping_ || round_ != seen; });
            if (stopping_)
                return;
            seen = round_;
            // Work left to take, and a seat for this helper: join in.
            if (work_ == nullptr || seats_ == 0 || next_.load() >= count_)
                continue;
            --seats_;
            ++busy_;
            const std::function<void(std::int64_t)>& work = *work_;
            const std::int64_t count = count_;
            hold.unlock();
            run(work, count);
            hold.lock();
            if (--busy_ == 0)
                idle_.notify_all();
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    bool stopping_ = false;
    std::uint64_t round_ = 0;
    const std::function<void(std::int64_t)>* work_ = nullptr;
    std::int64_t count_ = 0;
    unsigned seats_ = 0;
    unsigned busy_ = 0;
    std::atomic<std::int64_t> next_{0};
};

// Runs work(0) ... work(count - 1) on up to `threads` threads, this one
// among them, on a set of threads made for this call; where the system gives
// no more threads, on fewer, with the same result. The work of one index must
// not depend on any other's, and throws nothing.
template <typename Work>
void vxlShareOut(std::int64_t count, std::int64_t threads, Work work) {
    if (count <= 0)
        return;
    const std::int64_t most = threads < count ? threads : count;
    VxlWorkers workers(most > 1 ? static_cast<unsigned>(most) : 1u);
    workers.share(count, workers.threads(), std::function<void(std::int64_t)>(work));
}

// Runs work(thread, k) for k = 0 ... count - 1 on up to `threads` threads
// made for this call, this one among them as thread 0, each taking the next
// `run` indices in turn (work that shares something between neighbouring
// indices keeps it), and each thread's work one at a time. Once work returns
// false, no thread starts work beyond it (what is under way ends); the least
// index that failed is returned, -1 when none did. Every index below it is
// done, as on one thread, so that the failure told is the same for any
// thread count.
template <typename Work>
std::int64_t vxlShareRuns(std::int64_t count, std::int64_t run, unsigned threads, Work work) {
    std::atomic<std::int64_t> next{0}, failed{count};
    run = run > 0 ? run : 1;
    const auto serve = [&](unsigned thread) {
        for (;;) {
            const std::int64_t first = next.fetch_add(run);
            if (first >= count || first > failed.load())
                return;
            const std::int64_t end = first + run < count ? first + run : count;
            for (std::int64_t k = first; k < end && k < failed.load(); ++k) {
                if (!work(thread, k)) {
                    std::int64_t seen = failed.load();
                    while (k < seen && !failed.compare_exchange_weak(seen, k)) {
                    }
                    return;
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && static_cast<std::int64_t>(t) * run < count; ++t) {
        try {
            helpers.emplace_back(serve, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    serve(0);
    for (std::thread& t : helpers)
        t.join();
    return failed.load() < count ? failed.load() : -1;
}

#endif
