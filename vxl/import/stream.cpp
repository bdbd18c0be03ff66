/*
 * Turns the bytes of a volume file, plain or compressed by zlib or gzip, into slices handed out
 * front to back, with helpers for header text, paths and sizes. A byte stream is opened, moved to
 * where the data starts, and switched to inflating from there if the data is compressed; a source
 * then takes it over. Slices come through take, which picks one volume's bytes out of several and
 * calls the stream's read and skip. Since a compressed stream cannot go back, the source counts
 * what it has consumed and refuses earlier slices.
 */
#include "vxl/import/stream.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/checked.h"
#include "lib/platform.h"

// Keeps a message on one line and free of terminal controls: a newline or escape in a path becomes
// '?'. The cast matters where char is signed, as bytes from 0x80 up would otherwise be negative
// and be replaced too, spoiling UTF-8 names.
std::string vxlPrintable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::string vxlReason(const std::string& path, const std::string& what) {
    return "'" + vxlPrintable(path) + "': " + vxlPrintable(what);
}

std::string vxlTrim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Takes the whole trimmed text or nothing: " 42 " gives 42, while "42x", an empty text and a
// number beyond 64 bits are refused with *value left as it was.
bool vxlParseInt(const std::string& text, std::int64_t* value) {
    const std::string t = vxlTrim(text);
    if (t.empty())
        return false;
    // strtoll reports overflow only through errno and never clears it, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

bool vxlParseDouble(const std::string& text, double* value) {
    const std::string t = vxlTrim(text);
    if (t.empty())
        return false;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Overflow comes back from strtod as infinity, so the finite test refuses it along with a
    // written "inf" or "nan".
    if (*end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Splits at runs of blanks, tabs and line ends, so no word is ever empty; a text of blanks alone
// gives an empty list.
std::vector<std::string> vxlWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos)
            return words;
        const std::size_t end = text.find_first_of(" \t\r\n", at);
        words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return words;
        at = end;
    }
}

// Resolves a data file named in a header: an absolute name stands, any other is taken relative to
// the header's own folder, not the current one. A drive prefix such as "C:" counts as absolute
// only where paths use backslashes.
std::string vxlBesideHeader(const std::string& header, const std::string& name) {
    const bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\' ||
                                            (VX_PATH_SEPARATOR == '\\' && name.size() > 1 && name[1] == ':'));
    if (absolute)
        return name;
    std::string folder, base;
    vxSplitPath(header, &folder, &base);
    return folder + name;
}

// Multiplies step by step with overflow checks, and writes the two results only on success. For
// 512 x 512 x 100 samples of U16 a slice is 524288 bytes and the volume 52428800. A slice of
// exactly 1 GiB still passes.
bool vxlVolumeBytes(const VxlSourceInfo& info, const std::string& path, std::int64_t* sliceBytes,
                    std::int64_t* volumeBytes, std::string* reason) {
    std::int64_t slice = 0, volume = 0;
    if (!vxCheckedMul(info.size[0], info.size[1], &slice) ||
        !vxCheckedMul(slice, vxlSampleBytes(info.type), &slice) || !vxCheckedMul(slice, info.size[2], &volume)) {
        *reason = vxlReason(path, "its sizes overflow 64 bits");
        return false;
    }
    // A slice is held in memory whole; one beyond what any real scan needs
    // is a hostile header, not a volume.
    if (slice > (std::int64_t{1} << 30)) {
        *reason = vxlReason(path, "a slice of " + std::to_string(slice) + " bytes is too large");
        return false;
    }
    *sliceBytes = slice;
    *volumeBytes = volume;
    return true;
}

// Settles which volume to read. With 4 volumes, -1 is refused as ambiguous and 4 as out of range
// (0 to 3); with a single volume, -1 becomes 0, so that on success *volume is a valid index.
bool vxlPickVolume(std::int64_t volumes, std::int64_t* volume, const std::string& path, std::string* reason) {
    const std::string count = std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes");
    const std::string range = volumes == 1 ? "0" : "0 to " + std::to_string(volumes - 1);
    if (*volume < 0 && volumes > 1) {
        *reason = vxlReason(path, "holds " + count + ": pick one with --volume N (" + range + ")");
        return false;
    }
    if (*volume >= volumes) {
        *reason = vxlReason(path, "--volume " + std::to_string(*volume) + ": it holds " + count + " (" + range + ")");
        return false;
    }
    *volume = std::max<std::int64_t>(*volume, 0);
    return true;
}

// Reverses the bytes of each sample in place, so 01 02 03 04 becomes 04 03 02 01; samples of one
// byte stay as they are. The commonest swap, of two bytes, has a loop of its own.
void vxlSwapSamples(void* samples, std::int64_t count, int bytes) {
    unsigned char* p = static_cast<unsigned char*>(samples);
    if (bytes == 2) {
        for (std::int64_t i = 0; i < count; ++i, p += 2)
            std::swap(p[0], p[1]);
        return;
    }
    for (std::int64_t i = 0; i < count; ++i, p += bytes)
        for (int a = 0, b = bytes - 1; a < b; ++a, --b)
            std::swap(p[a], p[b]);
}

namespace {

constexpr std::size_t kInputChunk = 256 * 1024;

z_stream* zs(void* p) { return static_cast<z_stream*>(p); }

}  // namespace

VxlByteStream::~VxlByteStream() {
    if (zstream_ != nullptr) {
        // inflateEnd frees what zlib allocated behind the structure, so it has to run before the
        // structure itself is deleted.
        inflateEnd(zs(zstream_));
        delete zs(zstream_);
    }
    if (file_ != nullptr)
        std::fclose(file_);
}

bool VxlByteStream::open(const std::string& path, std::string* reason) {
    path_ = path;
    bool notRegular = false;
    file_ = vxOpenRegularForReading(path.c_str(), &notRegular);
    if (file_ == nullptr) {
        *reason = vxlReason(path, notRegular ? "not a regular file"
                                             : vxOpenFailedAsMissing() ? "no such file" : std::strerror(errno));
        return false;
    }
    // The size is kept because seek and skip check against it: moving past the end of a file is no
    // error to the C library and would show only at a later read.
    if (!vxFileSize(file_, &fileSize_)) {
        *reason = vxlReason(path, "its size cannot be had");
        return false;
    }
    return true;
}

// Moves within the file as stored, not within inflated data, so it belongs before startInflating.
// An offset equal to the file size is accepted; reading from there then fails.
bool VxlByteStream::seek(std::int64_t offset, std::string* reason) {
    if (offset < 0 || offset > fileSize_) {
        *reason = vxlReason(path_, "the data would start at byte " + std::to_string(offset) + " of a " +
                                       std::to_string(fileSize_) + "-byte file");
        return false;
    }
    if (!vxSeek(file_, offset)) {
        *reason = vxlReason(path_, "cannot seek in it");
        return false;
    }
    position_ = offset;
    return true;
}

bool VxlByteStream::skipLines(std::int64_t lines, std::string* reason) {
    for (std::int64_t n = 0; n < lines;) {
        const int c = std::getc(file_);
        if (c == EOF) {
            *reason = vxlReason(path_, "the file ends within the lines to skip");
            return false;
        }
        // Counting each byte keeps position_ true to the file, which a later skip relies on to
        // work out its target.
        ++position_;
        if (c == '\n')
            ++n;
    }
    return true;
}

// Inflating starts at the file's current position. `limit` is the number of compressed bytes that
// may be read from there; a negative one means up to the end of the file.
bool VxlByteStream::startInflating(std::int64_t limit, std::string* reason) {
    // The parentheses zero the structure; zlib needs its allocator pointers null to use its own
    // defaults, and next_in and avail_in set before inflateInit2.
    z_stream* z = new z_stream();
    // 15 + 32: zlib or gzip, whichever the stream's header is.
    if (inflateInit2(z, 15 + 32) != Z_OK) {
        delete z;
        *reason = vxlReason(path_, "zlib cannot start");
        return false;
    }
    zstream_ = z;
    inflating_ = true;
    compressedLeft_ = limit;
    input_.resize(kInputChunk);
    return true;
}

// Refills the input buffer, to be called only when zlib has used up the last of it, as the old
// contents are overwritten. Getting nothing, at the limit or at the end of the file, is a failure,
// since callers ask only while the stream is unfinished.
bool VxlByteStream::fill(std::string* reason) {
    z_stream* z = zs(zstream_);
    std::size_t want = input_.size();
    if (compressedLeft_ >= 0 && static_cast<std::int64_t>(want) > compressedLeft_)
        want = static_cast<std::size_t>(compressedLeft_);
    const std::size_t got = want > 0 ? std::fread(input_.data(), 1, want, file_) : 0;
    if (got == 0) {
        *reason = vxlReason(path_, std::ferror(file_) ? "read error" : "the compressed data ends early");
        return false;
    }
    if (compressedLeft_ >= 0)
        compressedLeft_ -= static_cast<std::int64_t>(got);
    z->next_in = input_.data();
    z->avail_in = static_cast<uInt>(got);
    return true;
}

// Delivers exactly `size` bytes or fails; a short read is never passed off as success.
bool VxlByteStream::read(void* bytes, std::int64_t size, std::string* reason) {
    if (!inflating_) {
        if (size > 0 && std::fread(bytes, 1, static_cast<std::size_t>(size), file_) != static_cast<std::size_t>(size)) {
            *reason = vxlReason(path_, std::ferror(file_) ? "read error" : "the data ends early");
            return false;
        }
        position_ += size;
        return true;
    }
    z_stream* z = zs(zstream_);
    unsigned char* out = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        // Looked at only while bytes are still wanted, so a stream that ends exactly with the last
        // sample is no error.
        if (memberEnded_) {
            // gzip allows members one after another: go on into the next.
            bool more = z->avail_in > 0;
            if (!more && compressedLeft_ != 0) {
                // With the buffer empty, one byte is read and put back to learn whether another
                // member follows, which leaves the file position as it was. Input already buffered
                // stays valid across inflateReset, being the start of the next member.
                const int c = std::getc(file_);
                more = c != EOF && std::ungetc(c, file_) != EOF;
            }
            if (!more || inflateReset(z) != Z_OK) {
                *reason = vxlReason(path_, "the compressed data holds too few samples");
                return false;
            }
            memberEnded_ = false;
        }
        if (z->avail_in == 0 && !fill(reason))
            return false;
        // zlib counts output in a 32-bit uInt, so larger requests go in pieces of at most 1 GiB.
        const uInt chunk = size > (1 << 30) ? (1u << 30) : static_cast<uInt>(size);
        z->next_out = out;
        z->avail_out = chunk;
        const int r = inflate(z, Z_NO_FLUSH);
        const uInt made = chunk - z->avail_out;
        out += made;
        size -= made;
        if (r == Z_STREAM_END)
            memberEnded_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            return unreadable(reason);
    }
    return true;
}

// On plain data this is a seek; compressed data has to be inflated and thrown away, so skipping
// there costs as much as reading.
bool VxlByteStream::skip(std::int64_t size, std::string* reason) {
    if (!inflating_) {
        // Comparing with what remains, rather than adding first, keeps a huge `size` from
        // overflowing the sum.
        if (size > fileSize_ - position_) {
            *reason = vxlReason(path_, "the data ends early");
            return false;
        }
        return seek(position_ + size, reason);
    }
    unsigned char buffer[64 * 1024];
    while (size > 0) {
        const std::int64_t n = size < static_cast<std::int64_t>(sizeof buffer) ? size : sizeof buffer;
        if (!read(buffer, n, reason))
            return false;
        size -= n;
    }
    return true;
}

// Running to the end of the stream makes zlib compare its trailing checksum, so damage that still
// inflated into plausible samples is reported. It stops at the end of the current member.
bool VxlByteStream::finish(std::string* reason) {
    if (!inflating_)
        return true;
    // What follows the samples is read to the stream's end and dropped.
    unsigned char scratch[16 * 1024];
    z_stream* z = zs(zstream_);
    while (!memberEnded_) {
        if (z->avail_in == 0 && !fill(reason))
            return false;
        z->next_out = scratch;
        z->avail_out = sizeof scratch;
        const int r = inflate(z, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            memberEnded_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            return unreadable(reason);
    }
    return true;
}

bool VxlByteStream::unreadable(std::string* reason) {
    // zlib leaves msg null for some errors, hence the fallback text.
    const char* msg = zs(zstream_)->msg;
    *reason = vxlReason(path_, "its compressed data is unreadable (" + std::string(msg ? msg : "zlib error") + ")");
    return false;
}

// Swapping is needed when the order of the data differs from the host's: big-endian data on a
// little-endian host, or the reverse. Single bytes have no order.
VxlStreamSource::VxlStreamSource(const VxlSourceInfo& info, std::unique_ptr<VxlByteStream> stream, bool bigEndian,
                                 std::int64_t sliceBytes, const VxlVolumePick& pick)
    : stream_(std::move(stream)),
      swap_(vxlSampleBytes(info.type) > 1 && bigEndian == VX_HOST_LITTLE_ENDIAN),
      sliceBytes_(sliceBytes),
      pick_(pick) {
    info_ = info;
}

// Gives the next `size` bytes of the picked volume. taken_ counts bytes of that volume, consumed_
// all bytes passed in the stream, so the next skip is the difference between where the volume
// continues and consumed_.
bool VxlStreamSource::take(void* bytes, std::int64_t size, std::string* reason) {
    unsigned char* to = static_cast<unsigned char*>(bytes);
    if (pick_.volumes == 1) {
        taken_ += size;
        return stream_->read(to, size, reason);
    }
    // A run is a stretch of bytes belonging to one volume, and a group holds one run of each
    // volume in turn. Without a run length the volumes lie whole, one after another.
    const std::int64_t run = pick_.run > 0 ? pick_.run : sliceBytes_ * info_.size[2];
    const std::int64_t group = run * pick_.volumes;  // checked by the reader
    // Short runs taking turns (the volume axis first): whole groups of
    // runs at once, up to a MiB, and the volume's run of each copied out.
    constexpr std::int64_t batch = std::int64_t{1} << 20;
    while (size > 0 && group <= batch && taken_ % run == 0 && size >= run) {
        // With runs of 2 bytes and 3 volumes a group is 6 bytes: a request for 100 bytes reads 50
        // groups, 300 bytes, in one go and copies 2 from each.
        const std::int64_t groups = std::min(size / run, batch / group);
        const std::int64_t at = (taken_ / run) * group;
        if (at > consumed_ && !stream_->skip(at - consumed_, reason))
            return false;
        group_.resize(static_cast<std::size_t>(groups * group));
        if (!stream_->read(group_.data(), groups * group, reason))
            return false;
        consumed_ = at + groups * group;
        for (std::int64_t g = 0; g < groups; ++g, to += run)
            std::memcpy(to, group_.data() + g * group + pick_.volume * run, static_cast<std::size_t>(run));
        taken_ += groups * run;
        size -= groups * run;
    }
    // Else run by run: skip to where the next bytes lie, read them.
    while (size > 0) {
        const std::int64_t within = taken_ % run;
        // For runs of 2 bytes, 3 volumes and volume 1, after 4 bytes taken the next lies at 4 / 2
        // x 6 + 1 x 2 + 0 = 14.
        const std::int64_t at = (taken_ / run) * group + pick_.volume * run + within;
        const std::int64_t n = std::min(size, run - within);
        if ((at > consumed_ && !stream_->skip(at - consumed_, reason)) || !stream_->read(to, n, reason))
            return false;
        consumed_ = at + n;
        taken_ += n;
        to += n;
        size -= n;
    }
    return true;
}

// Takes slice 0 before any is asked for, so compressed data that is broken or too short fails at
// opening. A slice of 200 KiB arrives in steps of 64, 64 and 72 KiB, so the buffer grows only as
// data really comes.
bool VxlStreamSource::readAhead(std::string* reason) {
    // Grown by doubling from 64 KiB: at most twice what came.
    std::int64_t have = 0;
    while (have < sliceBytes_) {
        const std::int64_t n = std::min(sliceBytes_ - have, std::max<std::int64_t>(have, 64 * 1024));
        ahead_.resize(static_cast<std::size_t>(have + n));
        if (!take(ahead_.data() + have, n, reason))
            return false;
        have += n;
    }
    return true;
}

// Slices may be passed over but not revisited: next_ is the first one still to come from the
// stream.
bool VxlStreamSource::readSlice(std::int64_t k, void* samples, std::string* reason) {
    if (k < next_ || k >= info_.size[2]) {
        *reason = vxlReason(stream_->path(), "slice " + std::to_string(k) + " asked for out of order");
        return false;
    }
    bool done = false;
    if (!ahead_.empty()) {  // slice 0, already taken from the stream
        if (k == 0)
            std::memcpy(samples, ahead_.data(), static_cast<std::size_t>(sliceBytes_));
        // The swap with an empty vector gives the memory back, which clear() need not do; an empty
        // ahead_ also marks the slice as used.
        std::vector<unsigned char>().swap(ahead_);
        done = k == 0;
        // The stream already stands behind slice 0, even when a later slice was asked for and the
        // buffer was dropped.
        next_ = 1;
    }
    if (!done && k > next_ && pick_.volumes == 1) {
        if (!stream_->skip((k - next_) * sliceBytes_, reason))
            return false;
        taken_ += (k - next_) * sliceBytes_;
    } else if (!done && k > next_) {
        // Slices passed over are taken and dropped, a slice at a time.
        std::vector<unsigned char> passed(static_cast<std::size_t>(sliceBytes_));
        // With several volumes the slice's bytes may be scattered, so take has to step over them
        // to keep its counts right.
        for (std::int64_t s = next_; s < k; ++s)
            if (!take(passed.data(), sliceBytes_, reason))
                return false;
    }
    if (!done && !take(samples, sliceBytes_, reason))
        return false;
    next_ = k + 1;
    // The last slice succeeds only if the compressed stream also ends properly.
    if (next_ == info_.size[2] && !stream_->finish(reason))
        return false;
    if (swap_)
        vxlSwapSamples(samples, sliceBytes_ / vxlSampleBytes(info_.type), vxlSampleBytes(info_.type));
    return true;
}

// Takes ownership of a stream already standing at the first byte of the data.
std::unique_ptr<VxlSource> vxlStreamSource(const VxlSourceInfo& info, std::unique_ptr<VxlByteStream> stream,
                                           bool bigEndian, std::int64_t sliceBytes, const VxlVolumePick& pick,
                                           std::string* reason) {
    // Asked before the move below, which leaves `stream` null.
    const bool compressed = stream->inflating();
    auto source = std::make_unique<VxlStreamSource>(info, std::move(stream), bigEndian, sliceBytes, pick);
    if (compressed && !source->readAhead(reason))
        return nullptr;
    return source;
}
