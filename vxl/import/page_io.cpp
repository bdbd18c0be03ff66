/*
 * Places both buffers on page boundaries by over-allocating and skipping to the first aligned
 * byte. The writer is used as reserve, fill, advance, with a last flush by the caller.
 */
#include "vxl/import/page_io.h"

#include <cerrno>

void VxlPageBuffer::resize(std::int64_t bytes) {
    words_.resize(static_cast<std::size_t>((bytes + 2 * PAGE + 7) / 8));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(words_.data());
    data_ = words_.data() + ((PAGE - at % PAGE) % PAGE) / 8;
}

VxlPageWriter::VxlPageWriter(std::FILE* to) : to_(to), words_((capacity_ + PAGE) / 2) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(words_.data());
    base_ = reinterpret_cast<unsigned char*>(words_.data()) + (PAGE - at % PAGE) % PAGE;
}

unsigned char* VxlPageWriter::reserve(std::size_t n) {
    if (used_ + n > capacity_ && !flush())
        return nullptr;
    // Getting here means the flush above ran, so nothing is waiting and the old words can be
    // dropped uncopied.
    if (start_ + n > capacity_) {  // more than a buffer at once: a larger one
        std::vector<std::uint16_t> larger((start_ + n + 2 * PAGE) / 2);
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(larger.data());
        words_.swap(larger);
        base_ = reinterpret_cast<unsigned char*>(words_.data()) + (PAGE - at % PAGE) % PAGE;
        capacity_ = start_ + n;
    }
    return base_ + used_;
}

bool VxlPageWriter::flush() {
    const std::size_t n = used_ - start_;
    errno = 0;
    if (n > 0 && std::fwrite(base_ + start_, 1, n, to_) != n)
        return false;
    written_ += n;
    // Keeps memory and file at the same offset within a page: after 5000 bytes written, filling
    // resumes at 904.
    start_ = used_ = static_cast<std::size_t>(written_ % PAGE);
    return true;
}
