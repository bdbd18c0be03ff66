// Slices decoded ahead of the reader on helper threads. The import asks
// for the slices of a series one after another, up or down the stack; while
// it works on one, the helpers decode the next few into slots of their own,
// in the direction it goes. A slice asked for that no helper has taken is
// decoded by the asking thread itself, straight into place; one asked out of
// turn starts the run afresh from there. Every slice is decoded by the same
// code whatever thread does it, so that the output is the same for any
// number of threads.
#ifndef VXL_VXL_IMPORT_DICOM_AHEAD_H
#define VXL_VXL_IMPORT_DICOM_AHEAD_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VxlSlicesAhead {
public:
    // Decodes slice k into `into` on the worker numbered `worker`
    // (0 .. threads - 1, one worker at a time each); false with a reason.
    using Decode = std::function<bool(unsigned worker, std::int64_t k, void* into, std::string* reason)>;

    // `threads` decoders in all, the asking thread among them, for `count`
    // slices of `sliceBytes`; at most `budget` bytes of slices are held ahead.
    VxlSlicesAhead(std::int64_t count, std::size_t sliceBytes, unsigned threads, std::size_t budget, Decode decode);
    ~VxlSlicesAhead();
    VxlSlicesAhead(const VxlSlicesAhead&) = delete;
    VxlSlicesAhead& operator=(const VxlSlicesAhead&) = delete;

    // Slice k into `into`.
    bool read(std::int64_t k, void* into, std::string* reason);

private:
    enum class State { Empty, Busy, Ready, Failed };
    struct Slot {
        State state = State::Empty;
        std::int64_t turn = -1;  // its place in the run
        std::uint64_t run = 0;
        std::vector<unsigned char> bytes;
        std::string reason;
    };

    void serve(unsigned worker);
    std::int64_t sliceAt(std::int64_t turn) const { return origin_ + step_ * turn; }
    bool reusable(const Slot& s) const;
    void restart(std::int64_t k);

    const std::int64_t count_;
    const std::size_t sliceBytes_;
    const Decode decode_;
    unsigned helpersWanted_ = 0;
    std::vector<std::thread> helpers_;
    std::vector<Slot> slots_;

    std::mutex mutex_;
    std::condition_variable work_, done_;  // the helpers wait on the one, the reader on the other
    bool stopping_ = false;
    // The run: slices origin, origin + step, ...; turns below `taken` are
    // handed out, those below `consumed` have been read.
    std::uint64_t run_ = 0;
    std::int64_t origin_ = 0, step_ = 1, length_ = 0, taken_ = 0, consumed_ = 0;
    std::int64_t last_ = -1;  // the slice read last
};

#endif
