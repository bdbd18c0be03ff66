#include "vxl/import/dicom/ahead.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

VxlSlicesAhead::VxlSlicesAhead(std::int64_t count, std::size_t sliceBytes, unsigned threads, std::size_t budget,
                               Decode decode)
    : count_(count), sliceBytes_(sliceBytes), decode_(std::move(decode)) {
    // Two slots for each helper keep each busy while the reader copies;
    // fewer where the slices are large.
    const unsigned helpers = threads > 1 ? threads - 1 : 0;
    std::int64_t slots = std::min<std::int64_t>(2 * static_cast<std::int64_t>(helpers), count);
    if (sliceBytes > 0)
        slots = std::min<std::int64_t>(slots, static_cast<std::int64_t>(budget / sliceBytes));
    if (slots >= 1) {
        slots_.resize(static_cast<std::size_t>(slots));
        helpersWanted_ = static_cast<unsigned>(std::min<std::int64_t>(helpers, slots));
    }
}

VxlSlicesAhead::~VxlSlicesAhead() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    for (std::thread& t : helpers_)
        t.join();
}

void VxlSlicesAhead::serve(unsigned worker) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        // The next turn, once its slot is free and it is no further ahead
        // than the slots reach.
        work_.wait(hold, [&]() {
            if (stopping_)
                return true;
            if (taken_ >= length_ || taken_ >= consumed_ + static_cast<std::int64_t>(slots_.size()))
                return false;
            return reusable(slots_[static_cast<std::size_t>(taken_ % static_cast<std::int64_t>(slots_.size()))]);
        });
        if (stopping_)
            return;
        const std::int64_t turn = taken_++;
        Slot& slot = slots_[static_cast<std::size_t>(turn % static_cast<std::int64_t>(slots_.size()))];
        slot.state = State::Busy;
        slot.turn = turn;
        slot.run = run_;
        const std::int64_t k = sliceAt(turn);
        hold.unlock();
        if (slot.bytes.size() != sliceBytes_)
            slot.bytes.resize(sliceBytes_);
        std::string reason;
        bool ok = false;
        try {
            ok = decode_(worker, k, slot.bytes.data(), &reason);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        hold.lock();
        slot.state = ok ? State::Ready : State::Failed;
        slot.reason = std::move(reason);
        done_.notify_one();  // the reader, if it waits for this one
    }
}

bool VxlSlicesAhead::reusable(const Slot& s) const {
    // A slice of a run given up, or one the reader passed by, is not kept.
    return s.state == State::Empty || (s.state != State::Busy && (s.run != run_ || s.turn < consumed_));
}

void VxlSlicesAhead::restart(std::int64_t k) {
    // Up the stack unless the reader went down from the last one, or starts
    // at the top.
    const bool down = (last_ >= 0 && k == last_ - 1) || (last_ < 0 && k == count_ - 1 && count_ > 1);
    ++run_;
    origin_ = k;
    step_ = down ? -1 : 1;
    length_ = down ? k + 1 : count_ - k;
    taken_ = 1;  // the reader's own, turn 0
    consumed_ = 1;
    work_.notify_all();
}

bool VxlSlicesAhead::read(std::int64_t k, void* into, std::string* reason) {
    if (k < 0 || k >= count_) {
        *reason = "no slice " + std::to_string(k);
        return false;
    }
    if (helpersWanted_ == 0)
        return decode_(0, k, into, reason);
    std::unique_lock<std::mutex> hold(mutex_);
    if (helpers_.empty()) {
        // Started with the first slice asked for, not before: until then
        // the reader may start processes, which is sound only while this
        // program runs one thread.
        for (unsigned w = 1; w <= helpersWanted_; ++w) {
            try {
                helpers_.emplace_back([this, w]() { serve(w); });
            } catch (const std::system_error&) {
                break;
            }
        }
        if (helpers_.empty())
            helpersWanted_ = 0;
    }
    const std::int64_t turn = (k - origin_) * step_;
    const bool inRun = run_ > 0 && turn >= consumed_ && turn < length_ && turn <= taken_;
    if (!inRun || turn == taken_) {
        // Not handed out yet: decoded here, straight into place.
        if (!inRun)
            restart(k);
        else {
            ++taken_;
            consumed_ = turn + 1;
            work_.notify_one();
        }
        last_ = k;
        hold.unlock();
        return decode_(0, k, into, reason);
    }
    Slot& slot = slots_[static_cast<std::size_t>(turn % static_cast<std::int64_t>(slots_.size()))];
    done_.wait(hold, [&]() {
        return slot.run == run_ && slot.turn == turn && (slot.state == State::Ready || slot.state == State::Failed);
    });
    const bool ok = slot.state == State::Ready;
    if (ok)
        std::memcpy(into, slot.bytes.data(), sliceBytes_);
    else
        *reason = slot.reason;
    slot.state = State::Empty;
    consumed_ = turn + 1;
    last_ = k;
    work_.notify_one();  // its slot is free for the next turn
    return ok;
}
