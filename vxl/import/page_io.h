// The import's two buffers laid on memory pages: one a source slice is read
// into (VxlPageBuffer), one the output's bytes gather in on their way to the
// voxel file (VxlPageWriter).
#ifndef VXL_VXL_IMPORT_PAGE_IO_H
#define VXL_VXL_IMPORT_PAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Room for `bytes` bytes that starts on a page: a slice read from a file
// then lands page on page, which the system copies at full speed (a buffer
// a few bytes off a page costs it twice the time).
class VxlPageBuffer {
public:
    void resize(std::int64_t bytes);
    std::uint64_t* data() { return data_; }

private:
    static constexpr std::size_t PAGE = 4096;
    std::vector<std::uint64_t> words_;  // 64-bit words, so that samples of every type are aligned
    std::uint64_t* data_ = nullptr;
};

// The output's bytes on their way to the file, gathered in a buffer in
// which each byte lies where it will lie within a page of the file, and
// written a buffer at a time. The system then copies every page of the file
// from one page of memory; copies between addresses a few bytes apart
// within their pages (the 32 header bytes) run at half the speed or less.
class VxlPageWriter {
public:
    explicit VxlPageWriter(std::FILE* to);

    // Room for `n` more bytes at the current place; null when the buffer
    // could not be written out to make room (errno tells why).
    unsigned char* reserve(std::size_t n);
    void advance(std::size_t n) { used_ += n; }

    bool flush();

private:
    static constexpr std::size_t PAGE = 4096;
    std::size_t capacity_ = std::size_t{1} << 20;  // bytes of the buffer, from base_ on
    std::FILE* to_;
    std::vector<std::uint16_t> words_;  // 16-bit words, so that samples may be stored in it
    unsigned char* base_;               // the first page-aligned byte of words_
    std::size_t start_ = 0, used_ = 0;  // what is waiting: base_[start_ .. used_)
    std::int64_t written_ = 0;
};

#endif
