#include "vxl/import/dicom/dataset.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/platform.h"
#include "vxl/import/stream.h"

namespace {

// Values longer than this are passed over, not kept: what the import asks
// of a data set (UIDs, numbers, short texts) is far shorter.
constexpr std::int64_t kKeep = 1024;
constexpr std::int64_t kKeepCsa = std::int64_t{1} << 20;
// Bounds that keep a hostile header from costing more than its own size:
// sequences nest this deep at most, and a data set has this many elements.
constexpr int kDeepest = 16;
constexpr std::int64_t kMostElements = std::int64_t{1} << 22;
// A deflated data set inflates this far at most before its pixel data
// (what it costs is time: what is passed over is not kept), as InflatedBytes
// says when it stops there.
constexpr std::int64_t kMostInflated = std::int64_t{256} << 20;

constexpr std::uint32_t kItem = vxlDicomTag(0xfffe, 0xe000), kItemEnd = vxlDicomTag(0xfffe, 0xe00d),
                        kSequenceEnd = vxlDicomTag(0xfffe, 0xe0dd), kPixelData = vxlDicomTag(0x7fe0, 0x0010);


// The bytes the parser walks through: a plain file read in windows as far
// as it asks, or a deflate stream inflated as far as it asks. Positions are
// file offsets for the one, offsets in the inflated bytes for the other. The
// parser goes forward only: bytes before the last ones asked for are not
// asked again, and what it passes over need not be kept.
class Bytes {
public:
    virtual ~Bytes() = default;
    // `size` bytes at `at`, or null when the data end first (or cannot be
    // read). The bytes stay valid until the next call.
    virtual const unsigned char* get(std::int64_t at, std::size_t size) = 0;
    // Whether the data go on at least to `end`, passing over all before it.
    virtual bool pass(std::int64_t end) = 0;
    // False when the data are known to end before `end` (nothing is read).
    virtual bool mayReach(std::int64_t end) = 0;
    // Why the data stopped short of their end, when a bound of ours and
    // not the file stopped them; null otherwise.
    virtual const char* bound() const { return nullptr; }
    // Whether there is a byte at `at`.
    bool has(std::int64_t at) { return get(at, 1) != nullptr; }
};

class FileBytes : public Bytes {
public:
    FileBytes(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    const unsigned char* get(std::int64_t at, std::size_t size) override {
        if (at < 0 || at > size_ || static_cast<std::int64_t>(size) > size_ - at)
            return nullptr;
        if (at < start_ || at + static_cast<std::int64_t>(size) > start_ + static_cast<std::int64_t>(held_)) {
            // A new window from `at` on: headers are read a few KiB at a time.
            const std::size_t want = std::max<std::size_t>(size, 16384);
            const std::size_t most = static_cast<std::size_t>(std::min<std::int64_t>(want, size_ - at));
            if (window_.size() < most)
                window_.resize(most);
            std::size_t got = 0;
            if (!vxReadAt(fd_, at, window_.data(), most, &got) || got < size)
                return nullptr;
            start_ = at;
            held_ = got;
        }
        return window_.data() + (at - start_);
    }

    bool pass(std::int64_t end) override { return end <= size_; }
    bool mayReach(std::int64_t end) override { return end <= size_; }

private:
    int fd_;
    std::int64_t size_;
    std::vector<unsigned char> window_;
    std::int64_t start_ = 0;
    std::size_t held_ = 0;
};

constexpr std::size_t kInflateChunk = 16384;

}  // namespace

// A place in a deflate stream to go on from: the inflater's state there,
// where its input goes on in the file, and the bytes it had inflated from
// that place on.
struct VxlDicomInflatePoint {
    z_stream z;
    bool started = false, ended = false;
    std::int64_t input = 0;  // the file offset of its next input byte
    std::int64_t at = 0;     // the place, in the inflated bytes
    std::vector<unsigned char> tail;
    VxlDicomInflatePoint() { std::memset(&z, 0, sizeof z); }
    ~VxlDicomInflatePoint() {
        if (started)
            inflateEnd(&z);
    }
    VxlDicomInflatePoint(const VxlDicomInflatePoint&) = delete;
    VxlDicomInflatePoint& operator=(const VxlDicomInflatePoint&) = delete;
};

namespace {

// A deflate stream inflated as the parser goes, a chunk at a time, with
// only the bytes from the last ones asked for on held: a value passed over
// costs its inflation, never its length in memory.
class InflatedBytes : public Bytes {
public:
    // From the stream's start at file offset `from`, as far as `most`.
    InflatedBytes(int fd, std::int64_t from, std::int64_t fileSize, std::int64_t most)
        : fd_(fd), next_(from), fileSize_(fileSize), most_(most) {
        std::memset(&z_, 0, sizeof z_);
        started_ = ok_ = inflateInit2(&z_, -15) == Z_OK;  // raw deflate, no zlib header
    }
    // From a place kept before.
    InflatedBytes(int fd, const VxlDicomInflatePoint& point, std::int64_t fileSize, std::int64_t most)
        : fd_(fd), next_(point.input), fileSize_(fileSize), most_(most) {
        std::memset(&z_, 0, sizeof z_);
        // inflateCopy only reads its source, which other threads may copy at once.
        started_ = ok_ = inflateCopy(&z_, const_cast<z_stream*>(&point.z)) == Z_OK;
        z_.next_in = nullptr;
        z_.avail_in = 0;
        ended_ = point.ended;
        base_ = point.at;
        out_ = point.tail;
    }
    ~InflatedBytes() override {
        if (started_)
            inflateEnd(&z_);  // after an error too
    }
    InflatedBytes(const InflatedBytes&) = delete;
    InflatedBytes& operator=(const InflatedBytes&) = delete;

    const unsigned char* get(std::int64_t at, std::size_t size) override {
        if (at < base_ || !fill(at + static_cast<std::int64_t>(size)))
            return nullptr;
        drop(at);
        return out_.data() + (at - base_);
    }

    bool pass(std::int64_t end) override {
        while (produced() < end) {
            drop(produced());
            if (!more(end))
                return false;
        }
        drop(end);
        return true;
    }

    bool mayReach(std::int64_t end) override {
        if (end > most_)
            bounded_ = true;
        return end <= most_ && (!ended_ || produced() >= end);
    }

    const char* bound() const override {
        return bounded_ ? "its deflated data set inflates to more than 256 MiB before its pixel data, more than is "
                          "read"
                        : nullptr;
    }

    // The place `at` (at least the first byte held, at most one past the
    // last inflated), to go on from later; null when it cannot be kept.
    std::shared_ptr<const VxlDicomInflatePoint> keep(std::int64_t at) {
        if (!ok_ || at < base_ || at > produced())
            return nullptr;
        auto point = std::make_shared<VxlDicomInflatePoint>();
        if (inflateCopy(&point->z, &z_) != Z_OK)
            return nullptr;
        point->started = true;
        point->ended = ended_;
        point->input = next_ - static_cast<std::int64_t>(z_.avail_in);
        point->at = at;
        point->tail.assign(out_.begin() + (at - base_), out_.end());
        return point;
    }

private:
    std::int64_t produced() const { return base_ + static_cast<std::int64_t>(out_.size()); }

    // Inflated at least to `end`, or false.
    bool fill(std::int64_t end) {
        while (produced() < end)
            if (!more(end))
                return false;
        return true;
    }

    // Lets go of the bytes before `at`, once they are a few chunks' worth.
    void drop(std::int64_t at) {
        const std::int64_t before = std::min(at, produced()) - base_;
        if (before >= static_cast<std::int64_t>(4 * kInflateChunk)) {
            out_.erase(out_.begin(), out_.begin() + before);
            base_ += before;
        }
    }

    // One more chunk inflated, on the way to `end`; false when the stream
    // or the file ends, is broken, or `end` lies past what is inflated.
    bool more(std::int64_t end) {
        if (!ok_ || ended_)
            return false;
        if (produced() >= most_) {
            bounded_ = end > most_;
            return false;
        }
        if (z_.avail_in == 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(in_.size(), fileSize_ - next_));
            std::size_t got = 0;
            if (want == 0 || !vxReadAt(fd_, next_, in_.data(), want, &got) || got == 0)
                return false;
            next_ += static_cast<std::int64_t>(got);
            z_.next_in = in_.data();
            z_.avail_in = static_cast<uInt>(got);
        }
        const std::size_t had = out_.size();
        const uInt room = static_cast<uInt>(std::min<std::int64_t>(kInflateChunk, most_ - produced()));
        out_.resize(had + room);
        z_.next_out = out_.data() + had;
        z_.avail_out = room;
        const uInt input = z_.avail_in;
        const int r = inflate(&z_, Z_NO_FLUSH);
        out_.resize(had + (room - z_.avail_out));
        if (r == Z_STREAM_END)
            ended_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            ok_ = false;
        return ok_ && (out_.size() > had || z_.avail_in < input || ended_);
    }

    int fd_;
    std::int64_t next_, fileSize_, most_;
    z_stream z_;
    bool started_ = false, ok_ = false, ended_ = false, bounded_ = false;
    std::vector<unsigned char> in_ = std::vector<unsigned char>(65536);
    std::int64_t base_ = 0;  // the place of out_'s first byte
    std::vector<unsigned char> out_;
};

std::uint16_t u16(const unsigned char* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t u32(const unsigned char* p, bool big) {
    return big ? static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                     static_cast<std::uint32_t>(p[2]) << 8 | p[3]
               : static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
                     static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

bool isLetter(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// The VRs whose length takes four bytes after two reserved ones.
bool longLength(const char* vr) {
    static const char* const kinds[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* k : kinds)
        if (vr[0] == k[0] && vr[1] == k[1])
            return true;
    return false;
}

// Sequences whose VR an implicit-VR file does not give but whose items the
// import reads: the functional groups and what they hold.
bool knownSequence(std::uint32_t tag) {
    static const std::uint32_t sequences[] = {
        vxlDicomTag(0x5200, 0x9229), vxlDicomTag(0x5200, 0x9230), vxlDicomTag(0x0020, 0x9113),
        vxlDicomTag(0x0020, 0x9116), vxlDicomTag(0x0028, 0x9110), vxlDicomTag(0x0028, 0x9145),
        vxlDicomTag(0x0020, 0x9111), vxlDicomTag(0x0018, 0x9114), vxlDicomTag(0x0018, 0x9117),
        vxlDicomTag(0x0018, 0x9076), vxlDicomTag(0x0018, 0x9118), vxlDicomTag(0x0018, 0x9226),
        vxlDicomTag(0x0018, 0x9329), vxlDicomTag(0x0020, 0x9071), vxlDicomTag(0x0040, 0x9096)};
    return std::find(std::begin(sequences), std::end(sequences), tag) != std::end(sequences);
}

std::string hex4(std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(4, '0');
    for (int n = 3; n >= 0; --n, v >>= 4)
        s[static_cast<std::size_t>(n)] = digits[v & 15];
    return s;
}

std::string tagName(std::uint32_t tag) { return "(" + hex4(tag >> 16) + "," + hex4(tag & 0xffff) + ")"; }

class Parser {
public:
    Parser(Bytes& in, bool explicitVR, bool big, std::string* why)
        : in_(in), explicit_(explicitVR), big_(big), why_(why) {}

    // The elements from `*at` on into `item`: to `end` for a defined
    // length, to an item delimiter for an undefined one, or, at the top, to
    // the pixel data (recorded in `set`) or the end of the data.
    bool elements(std::int64_t* at, std::int64_t end, int depth, VxlDicomItem* item, VxlDicomDataSet* set) {
        for (;;) {
            if (end >= 0 && *at >= end) {
                if (*at > end)
                    return broken(*at, "an element runs past the end of its item");
                return true;
            }
            if (end < 0 && set != nullptr && !in_.has(*at))
                return true;  // the data end between elements: no pixel data
            bool last = false;
            if (!element(at, end, depth, item, set, &last))
                return false;
            if (last)
                return true;
        }
    }

    // One element at `*at` into `item`; *last when it ends the run (an item
    // delimiter, or the pixel data at the top).
    bool element(std::int64_t* at, std::int64_t end, int depth, VxlDicomItem* item, VxlDicomDataSet* set,
                 bool* last) {
        const unsigned char* h = in_.get(*at, 8);
        if (h == nullptr)
            return broken(*at, "the file ends inside an element's header");
        const std::uint32_t tag = static_cast<std::uint32_t>(u16(h, big_)) << 16 | u16(h + 2, big_);
        if (tag == kItemEnd) {
            if (set != nullptr || end >= 0)
                return broken(*at, "an item delimiter outside an item");
            *at += 8;
            *last = true;
            return true;
        }
        if (tag == kItem || tag == kSequenceEnd)
            return broken(*at, "a delimiter out of place");
        VxlDicomElement e;
        e.tag = tag;
        e.bigEndian = big_;
        std::int64_t length;
        std::int64_t header = 8;
        if (explicit_ && isLetter(h[4]) && isLetter(h[5])) {
            e.vr[0] = static_cast<char>(h[4]);
            e.vr[1] = static_cast<char>(h[5]);
            if (longLength(e.vr)) {
                const unsigned char* l = in_.get(*at + 8, 4);
                if (l == nullptr)
                    return broken(*at, "the file ends inside an element's header");
                const std::uint32_t n = u32(l, big_);
                length = n == 0xffffffffu ? VXL_DICOM_UNDEFINED : n;
                header = 12;
            } else {
                length = u16(h + 6, big_);
            }
        } else {
            const std::uint32_t n = u32(h + 4, big_);
            length = n == 0xffffffffu ? VXL_DICOM_UNDEFINED : n;
        }
        e.offset = *at + header;
        e.length = length;
        if (++count_ > kMostElements)
            return broken(*at, "more elements than any image holds");
        const std::int64_t start = *at;
        *at = e.offset;
        if (set != nullptr && (tag >> 16) == 0x7fe0 && (tag & 0xffff) >= 0x0008 && (tag & 0xffff) <= 0x0010) {
            // The pixel data (or its float forms): where they lie is all the
            // scan wants of them.
            set->hasPixelData = true;
            std::memcpy(set->pixelVR, e.vr, sizeof e.vr);
            if (tag != kPixelData)
                std::memcpy(set->pixelVR, (tag & 0xffff) == 0x0008 ? "OF" : "OD", 3);
            set->pixelOffset = e.offset;
            set->pixelLength = length;
            *last = true;
            return true;
        }
        const bool un = e.vr[0] == 'U' && e.vr[1] == 'N';
        const bool sequence = (e.vr[0] == 'S' && e.vr[1] == 'Q') || (e.vr[0] == '\0' && knownSequence(tag)) ||
                              (length == VXL_DICOM_UNDEFINED && (e.vr[0] == '\0' || un));
        if (sequence) {
            if (depth >= kDeepest)
                return broken(start, "sequences nested deeper than any image needs");
            // An undefined length of VR UN holds implicit VR items.
            const bool wasExplicit = explicit_, wasBig = big_;
            if (un) {
                explicit_ = false;
                big_ = false;
            }
            const bool ok = items(at, length, depth + 1, &e);
            explicit_ = wasExplicit;
            big_ = wasBig;
            if (!ok)
                return false;
        } else if (length == VXL_DICOM_UNDEFINED) {
            if (!skipFragments(at))
                return false;
        } else {
            // A mosaic's Siemens CSA image header says how many tiles it holds.
            const bool csa = tag == vxlDicomTag(0x0029, 0x1010) && length <= kKeepCsa;
            if (length <= kKeep || csa) {
                const unsigned char* v = length == 0 ? nullptr : in_.get(*at, static_cast<std::size_t>(length));
                if (length > 0 && v == nullptr)
                    return broken(start, "the file ends inside the value of " + tagName(tag));
                e.value.assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(length));
                e.kept = true;
            } else if (!in_.pass(*at + length)) {
                return broken(start, "the file ends inside the value of " + tagName(tag));
            }
            *at += length;
        }
        item->elements.push_back(std::move(e));
        return true;
    }

    void setExplicit(bool explicitVR) { explicit_ = explicitVR; }

private:
    // A sequence's items, each an item of elements.
    bool items(std::int64_t* at, std::int64_t length, int depth, VxlDicomElement* e) {
        const std::int64_t end = length == VXL_DICOM_UNDEFINED ? -1 : *at + length;
        if (end >= 0 && !in_.mayReach(end))
            return broken(*at, "the file ends inside the sequence " + tagName(e->tag));
        for (;;) {
            if (end >= 0 && *at >= end)
                return *at == end || broken(*at, "an item runs past the end of its sequence");
            const unsigned char* h = in_.get(*at, 8);
            if (h == nullptr)
                return broken(*at, "the file ends inside the sequence " + tagName(e->tag));
            const std::uint32_t tag = static_cast<std::uint32_t>(u16(h, big_)) << 16 | u16(h + 2, big_);
            const std::uint32_t n = u32(h + 4, big_);
            *at += 8;
            if (tag == kSequenceEnd) {
                if (end >= 0)
                    return broken(*at - 8, "a sequence delimiter in a sequence of defined length");
                return true;
            }
            if (tag != kItem)
                return broken(*at - 8, "the sequence " + tagName(e->tag) + " holds something other than items");
            if (++count_ > kMostElements)
                return broken(*at, "more elements than any image holds");
            e->items.emplace_back();
            const std::int64_t itemEnd = n == 0xffffffffu ? -1 : *at + n;
            if (itemEnd >= 0 && end >= 0 && itemEnd > end)
                return broken(*at - 8, "an item runs past the end of its sequence");
            if (!elements(at, itemEnd, depth, &e->items.back(), nullptr))
                return false;
        }
    }

    // The items of a value of undefined length that holds bytes, not elements.
    bool skipFragments(std::int64_t* at) {
        for (;;) {
            const unsigned char* h = in_.get(*at, 8);
            if (h == nullptr)
                return broken(*at, "the file ends inside a value of undefined length");
            const std::uint32_t tag = static_cast<std::uint32_t>(u16(h, big_)) << 16 | u16(h + 2, big_);
            const std::uint32_t n = u32(h + 4, big_);
            *at += 8;
            if (tag == kSequenceEnd)
                return true;
            if (tag != kItem || n == 0xffffffffu)
                return broken(*at - 8, "a value of undefined length that is not a run of items");
            if (!in_.pass(*at + n))
                return broken(*at, "the file ends inside a value of undefined length");
            *at += n;
        }
    }

    bool broken(std::int64_t at, const std::string& what) {
        // Where a bound of ours stopped the data, that is what is said.
        *why_ = (in_.bound() != nullptr ? std::string(in_.bound()) : what) + " (byte " + std::to_string(at) + ")";
        return false;
    }

    Bytes& in_;
    bool explicit_, big_;
    std::string* why_;
    std::int64_t count_ = 0;
};

// The value's text without the spaces and NULs that pad it.
std::string trimmed(const std::string& value) {
    std::size_t end = value.size();
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\0'))
        --end;
    std::size_t begin = 0;
    while (begin < end && value[begin] == ' ')
        ++begin;
    return value.substr(begin, end - begin);
}

bool binaryVR(const char* vr) {
    static const char* const kinds[] = {"US", "SS", "UL", "SL", "FL", "FD"};
    for (const char* k : kinds)
        if (vr[0] == k[0] && vr[1] == k[1])
            return true;
    return false;
}

double binaryNumber(const VxlDicomElement& e, std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(e.value.data());
    const char* vr = e.vr;
    if (vr[0] == 'U' && vr[1] == 'S')
        return u16(p + 2 * n, e.bigEndian);
    if (vr[0] == 'S' && vr[1] == 'S')
        return static_cast<std::int16_t>(u16(p + 2 * n, e.bigEndian));
    if (vr[0] == 'U' && vr[1] == 'L')
        return u32(p + 4 * n, e.bigEndian);
    if (vr[0] == 'S' && vr[1] == 'L')
        return static_cast<std::int32_t>(u32(p + 4 * n, e.bigEndian));
    if (vr[0] == 'F' && vr[1] == 'L') {
        const std::uint32_t bits = u32(p + 4 * n, e.bigEndian);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(u32(p + 8 * n, e.bigEndian)) << (e.bigEndian ? 32 : 0) |
                               static_cast<std::uint64_t>(u32(p + 8 * n + 4, e.bigEndian)) << (e.bigEndian ? 0 : 32);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::size_t binarySize(const char* vr) { return vr[0] == 'F' && vr[1] == 'D' ? 8 : vr[1] == 'S' ? 2 : 4; }

}  // namespace

const VxlDicomElement* VxlDicomItem::find(std::uint32_t tag) const {
    // Elements come in ascending order in a sound file: searched as such,
    // then one by one for a file that is not.
    const auto at = std::lower_bound(elements.begin(), elements.end(), tag,
                                     [](const VxlDicomElement& e, std::uint32_t t) { return e.tag < t; });
    if (at != elements.end() && at->tag == tag)
        return &*at;
    for (const VxlDicomElement& e : elements)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

const VxlDicomItem* VxlDicomItem::first(std::uint32_t sequence) const {
    const VxlDicomElement* e = find(sequence);
    return e == nullptr || e->items.empty() ? nullptr : &e->items.front();
}

std::string VxlDicomItem::text(std::uint32_t tag) const {
    const VxlDicomElement* e = find(tag);
    return e == nullptr || !e->kept ? std::string() : trimmed(e->value);
}

bool VxlDicomItem::numbers(std::uint32_t tag, std::size_t count, double* out) const {
    const VxlDicomElement* e = find(tag);
    if (e == nullptr || !e->kept)
        return false;
    if (binaryVR(e->vr)) {
        if (e->value.size() != count * binarySize(e->vr))
            return false;
        for (std::size_t n = 0; n < count; ++n)
            out[n] = binaryNumber(*e, n);
        return true;
    }
    std::string rest = trimmed(e->value);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t cut = rest.find('\\');
        if ((n + 1 < count) != (cut != std::string::npos))
            return false;
        if (!vxlParseDouble(rest.substr(0, cut), &out[n]))
            return false;
        rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    }
    return true;
}

std::int64_t VxlDicomItem::whole(std::uint32_t tag, std::int64_t fallback) const {
    const VxlDicomElement* e = find(tag);
    if (e == nullptr || !e->kept)
        return fallback;
    if (binaryVR(e->vr) && e->vr[0] != 'F') {
        double v = 0;
        return numbers(tag, e->value.size() / binarySize(e->vr), &v) ? static_cast<std::int64_t>(v) : fallback;
    }
    std::string t = trimmed(e->value);
    const std::size_t cut = t.find('\\');  // the first of several (Echo Numbers)
    std::int64_t v = 0;
    return vxlParseInt(t.substr(0, cut), &v) ? v : fallback;
}

std::int64_t VxlDicomItem::unsignedShort(std::uint32_t tag, std::int64_t fallback) const {
    const VxlDicomElement* e = find(tag);
    if (e == nullptr || !e->kept)
        return fallback;
    const bool binary = e->vr[0] == '\0' || (e->vr[0] == 'U' && (e->vr[1] == 'S' || e->vr[1] == 'N')) ||
                        (e->vr[0] == 'S' && e->vr[1] == 'S') || (e->vr[0] == 'O' && e->vr[1] == 'W');
    if (!binary)
        return whole(tag, fallback);
    if (e->value.size() < 2)
        return fallback;
    return u16(reinterpret_cast<const unsigned char*>(e->value.data()), e->bigEndian);
}

VxlDicomRead vxlReadDicomDataSet(int fd, std::int64_t fileSize, VxlDicomDataSet* out, std::string* why) {
    *out = VxlDicomDataSet();
    out->fileSize = fileSize;
    FileBytes file(fd, fileSize);
    std::int64_t at = 0;
    const unsigned char* magic = file.get(128, 4);
    const bool preamble = magic != nullptr && std::memcmp(magic, "DICM", 4) == 0;
    if (preamble) {
        at = 132;
    } else {
        // No preamble: a bare data set (or meta group) is recognised by its
        // first tag, group 0002 or 0008, in either byte order.
        const unsigned char* h = file.get(0, 8);
        if (h == nullptr)
            return VxlDicomRead::NotDicom;
        const std::uint16_t little = u16(h, false), big = u16(h, true), element = u16(h + 2, false);
        if (!((little == 0x0002 || little == 0x0008) && element < 0x0100) && !(big == 0x0008 && u16(h + 2, true) < 0x0100))
            return VxlDicomRead::NotDicom;
        if (little != 0x0002 && little != 0x0008) {
            out->bigEndian = true;
            out->transferSyntax = "1.2.840.10008.1.2.2";
        } else if (little == 0x0008) {
            out->explicitVR = isLetter(h[4]) && isLetter(h[5]);
            out->transferSyntax = out->explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2";
        }
    }
    const unsigned char* h = file.get(at, 8);
    if (h != nullptr && u16(h, false) == 0x0002) {
        // The meta group, explicit VR little endian (or, in a file that
        // breaks that rule, implicit), up to the first element of another
        // group.
        VxlDicomItem meta;
        Parser parser(file, true, false, why);
        for (h = file.get(at, 8); h != nullptr && u16(h, false) == 0x0002; h = file.get(at, 8)) {
            parser.setExplicit(isLetter(h[4]) && isLetter(h[5]));
            bool last = false;
            if (!parser.element(&at, -1, 0, &meta, nullptr, &last) || last)
                return preamble ? VxlDicomRead::Broken : VxlDicomRead::NotDicom;
        }
        out->transferSyntax = meta.text(vxlDicomTag(0x0002, 0x0010));
        out->storageClass = meta.text(vxlDicomTag(0x0002, 0x0002));
        if (out->transferSyntax.empty()) {
            out->transferSyntax = "1.2.840.10008.1.2";  // what a file that names none is read as
        }
        const std::string& ts = out->transferSyntax;
        out->explicitVR = ts != "1.2.840.10008.1.2";
        out->bigEndian = ts == "1.2.840.10008.1.2.2";
        out->deflated = ts == "1.2.840.10008.1.2.1.99";
    } else if (preamble) {
        // A preamble with no meta group: the data set follows as implicit
        // VR little endian, or explicit where its first VR says so.
        out->explicitVR = h != nullptr && isLetter(h[4]) && isLetter(h[5]);
        out->transferSyntax = out->explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2";
    }
    out->dataSetStart = at;
    if (out->storageClass == "1.2.840.10008.1.3.10")
        return VxlDicomRead::Read;  // a DICOMDIR: no image, and its records are not read
    std::unique_ptr<InflatedBytes> inflated;
    Bytes* in = &file;
    std::int64_t from = at;
    if (out->deflated) {
        inflated = std::make_unique<InflatedBytes>(fd, at, fileSize, kMostInflated);
        in = inflated.get();
        from = 0;
    }
    Parser parser(*in, out->explicitVR, out->bigEndian, why);
    if (!parser.elements(&from, -1, 0, &out->top, out)) {
        if (!preamble && out->top.elements.size() < 4)
            return VxlDicomRead::NotDicom;  // a few bytes that only looked like a tag
        return VxlDicomRead::Broken;
    }
    if (!preamble && out->top.elements.size() < 2 && !out->hasPixelData)
        return VxlDicomRead::NotDicom;
    // The inflater's place at the pixel data, so that reading them goes on
    // from there rather than inflating the file again.
    if (inflated && out->hasPixelData)
        out->inflatedToPixels = inflated->keep(out->pixelOffset);
    return VxlDicomRead::Read;
}

bool vxlReadDicomBytes(int fd, const VxlDicomDataSet& set, std::int64_t offset, std::int64_t length, void* into,
                       std::string* why) {
    if (!set.deflated) {
        std::size_t got = 0;
        if (offset < 0 || length < 0 || offset > set.fileSize || length > set.fileSize - offset ||
            !vxReadAt(fd, offset, into, static_cast<std::size_t>(length), &got) ||
            got != static_cast<std::size_t>(length)) {
            *why = "the file ends inside its pixel data";
            return false;
        }
        return true;
    }
    // A deflated data set goes on from its pixel data's place, kept when it
    // was read (or, failing that, from its start), passing over the frames
    // before this one.
    const std::int64_t most = offset + length;
    std::unique_ptr<InflatedBytes> inflated =
        set.inflatedToPixels ? std::make_unique<InflatedBytes>(fd, *set.inflatedToPixels, set.fileSize, most)
                             : std::make_unique<InflatedBytes>(fd, set.dataSetStart, set.fileSize, most);
    const unsigned char* p = offset < 0 || length < 0 || !inflated->pass(offset)
                                 ? nullptr
                                 : inflated->get(offset, static_cast<std::size_t>(length));
    if (p == nullptr) {
        *why = "its deflated data set ends inside its pixel data";
        return false;
    }
    std::memcpy(into, p, static_cast<std::size_t>(length));
    return true;
}
