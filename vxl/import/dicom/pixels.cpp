/*
 * Turns the pixel data that a DICOM header describes into host-order samples, or into lists of the
 * places where compressed frames lie. Uncompressed data goes through vxlDicomPixelDataWhole, then
 * vxlDicomReadFrame, then vxlDicomFixSamples; the size check comes first because the read takes
 * offset and frame size as given. For compressed data vxlDicomFrameFragments reads the item
 * headers and the offset table but no fragment contents, and the samples need vxlDicomFixSamples
 * after decoding. No state is kept between calls.
 */
#include "vxl/import/dicom/pixels.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lib/checked.h"
#include "lib/platform.h"

namespace {

// Works on the unsigned twin of T so that right shifts bring in zeros; the sign is put back by
// hand. A signed 12-bit 0x0800 in 16 bits has mask 0x0fff and sign 0x0800, and becomes 0xf800,
// which is -2048.
template <typename T>
void fix(T* samples, std::int64_t count, const VxlDicomSampleForm& form) {
    using U = typename std::make_unsigned<T>::type;
    const int bits = static_cast<int>(sizeof(T) * 8);
    const int stored = form.bitsStored;
    const int shift = form.shift;
    // Shifting by the full width of the type is undefined, so a sample that fills its type gets
    // its mask without a shift.
    const U mask = stored >= bits ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << stored) - 1);
    const U sign = static_cast<U>(U{1} << (stored - 1));
    const bool extend = form.isSigned && stored < bits;
    for (std::int64_t i = 0; i < count; ++i) {
        U v = static_cast<U>(samples[i]);
        if (sizeof(T) == 2 && form.swap)
            v = static_cast<U>(static_cast<U>(v >> 8) | static_cast<U>(v << 8));
        if (sizeof(T) == 4 && form.swap)
            v = static_cast<U>(((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24));
        // Comes after the swap, since shift and mask count bits in host order. With 12 bits stored
        // and High Bit 15 the shift is 4, and 0xabc0 becomes 0x0abc.
        v = static_cast<U>(static_cast<U>(v >> shift) & mask);
        if (extend && (v & sign))
            v = static_cast<U>(v | static_cast<U>(~mask));
        samples[i] = static_cast<T>(v);
    }
}

// All `size` bytes from `offset`, or false.
bool readAt(int fd, std::int64_t offset, void* into, std::size_t size) {
    std::size_t got = 0;
    return vxReadAt(fd, offset, into, size, &got) && got == size;
}

// Built byte by byte, so the result is the same on either host order; the casts keep a high top
// byte from being shifted into the sign of an int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace

VxlDicomSampleForm vxlDicomSampleForm(const VxlDicomImage& image, bool decoded) {
    VxlDicomSampleForm form;
    form.bytes = image.bitsAllocated / 8;
    form.isSigned = image.isSigned;
    form.bitsStored = image.bitsStored;
    form.shift = image.highBit + 1 - image.bitsStored;
    // True when the file's order is the opposite of the host's, so a big-endian host swaps
    // little-endian files. Decoded samples are taken to be in host order already.
    const bool big = !decoded && image.where.bigEndian != !VX_HOST_LITTLE_ENDIAN;
    form.swap = big && form.bytes > 1;
    form.swapPairs = big && form.bytes == 1 && image.where.pixelVR[0] == 'O' && image.where.pixelVR[1] == 'W';
    return form;
}

bool vxlDicomSamplesAsTheyLie(const VxlDicomSampleForm& form) {
    return !form.swap && !form.swapPairs && form.shift == 0 && form.bitsStored == form.bytes * 8;
}

void vxlDicomFixSamples(void* samples, std::int64_t count, const VxlDicomSampleForm& form) {
    if (vxlDicomSamplesAsTheyLie(form))
        return;
    if (form.swapPairs) {
        unsigned char* p = static_cast<unsigned char*>(samples);
        for (std::int64_t i = 0; i + 1 < count; i += 2)
            std::swap(p[i], p[i + 1]);
    }
    // The unsigned types serve signed samples too, as fix() works on bits alone and takes the sign
    // from `form`.
    switch (form.bytes) {
    case 1: fix(static_cast<std::uint8_t*>(samples), count, form); break;
    case 2: fix(static_cast<std::uint16_t*>(samples), count, form); break;
    default: fix(static_cast<std::uint32_t*>(samples), count, form); break;
    }
}

std::int64_t vxlDicomFrameBytes(const VxlDicomImage& image) {
    std::int64_t bytes = 0;
    if (!vxCheckedMul(image.rows, image.columns, &bytes) || !vxCheckedMul(bytes, image.bitsAllocated / 8, &bytes))
        return -1;
    return bytes;
}

bool vxlDicomPixelDataWhole(const VxlDicomImage& image, std::string* why) {
    const std::int64_t frame = vxlDicomFrameBytes(image);
    std::int64_t all = 0;
    // The -1 of an overflowed frame size must be caught before it is multiplied by the frame
    // count.
    if (frame < 0 || !vxCheckedMul(frame, image.frames, &all)) {
        *why = "its image sizes overflow 64 bits";
        return false;
    }
    const VxlDicomDataSet& w = image.where;
    if (w.pixelLength < all) {
        *why = "its pixel data is cut short: " + std::to_string(w.pixelLength) + " bytes where " +
               std::to_string(image.columns) + " x " + std::to_string(image.rows) + " x " +
               std::to_string(image.frames) + " samples of " + std::to_string(image.bitsAllocated) + " bits take " +
               std::to_string(all);
        return false;
    }
    // A deflated data set's length is told only by inflating it (decoded then).
    if (!w.deflated && w.pixelOffset + all > w.fileSize) {
        *why = "its pixel data is cut short: the file ends " + std::to_string(w.pixelOffset + all - w.fileSize) +
               " bytes before their end";
        return false;
    }
    return true;
}

// Frames lie back to back: with frames of 512 x 512 16-bit samples (524288 bytes), index 3 starts
// 1572864 bytes past pixelOffset. The index is not checked here, so it must be below image.frames.
bool vxlDicomReadFrame(int fd, const VxlDicomImage& image, std::int64_t index, void* into, std::string* why) {
    const std::int64_t bytes = vxlDicomFrameBytes(image);
    return vxlReadDicomBytes(fd, image.where, image.where.pixelOffset + index * bytes, bytes, into, why);
}

bool vxlDicomFrameFragments(int fd, const VxlDicomImage& image, std::vector<VxlDicomFragments>* frames,
                            std::string* why) {
    const VxlDicomDataSet& w = image.where;
    // Fragments are returned as places in the file itself, and inside a deflated stream they have
    // none.
    if (w.deflated) {
        *why = "compressed pixel data in a deflated data set, which is not read";
        return false;
    }
    // The items: the offset table first, then the fragments, to a delimiter.
    std::vector<std::int64_t> starts;  // each fragment item's tag, from the first fragment's
    VxlDicomFragments fragments;
    std::vector<std::uint32_t> table;
    std::int64_t at = w.pixelOffset;
    for (bool first = true;; first = false) {
        unsigned char h[8];
        if (at + 8 > w.fileSize || !readAt(fd, at, h, sizeof h)) {
            *why = "its compressed pixel data are cut short";
            return false;
        }
        // The tag is two little-endian halves, group first: the bytes fe ff 00 e0 give 0xfffee000,
        // the tag of an item.
        const std::uint32_t tag = static_cast<std::uint32_t>(h[0] | h[1] << 8) << 16 | static_cast<std::uint32_t>(h[2] | h[3] << 8);
        const std::int64_t length = le32(h + 4);
        if (tag == vxlDicomTag(0xfffe, 0xe0dd))
            break;
        if (tag != vxlDicomTag(0xfffe, 0xe000) || length == 0xffffffffu || at + 8 + length > w.fileSize) {
            *why = "its compressed pixel data are cut short or are not a run of fragments";
            return false;
        }
        if (first) {
            // Bounds the allocation below to four bytes per frame. An empty or shorter table
            // passes, and the frames are then told apart by other means.
            if (length % 4 != 0 || length / 4 > image.frames) {
                *why = "its compressed pixel data's offset table is not one offset per frame";
                return false;
            }
            std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
            if (length > 0 && !readAt(fd, at + 8, bytes.data(), bytes.size())) {
                *why = "its compressed pixel data are cut short";
                return false;
            }
            for (std::size_t n = 0; n + 4 <= bytes.size(); n += 4)
                table.push_back(le32(&bytes[n]));
        } else {
            starts.push_back(at);
            fragments.push_back({at + 8, length});
        }
        at += 8 + length;
    }
    frames->assign(static_cast<std::size_t>(image.frames), VxlDicomFragments());
    if (fragments.empty()) {
        *why = "its compressed pixel data hold no fragments";
        return false;
    }
    if (image.frames == 1) {
        (*frames)[0] = fragments;
        return true;
    }
    // Offsets count from the first fragment's tag, not its data. Fragments of 100, 50 and 80 bytes
    // have tags at 0, 108 and 166, so a table of 0 and 166 gives frame 0 two fragments and frame 1
    // the third.
    if (static_cast<std::int64_t>(table.size()) == image.frames) {
        // Frame m: the fragments from the one its offset names up to the next frame's.
        std::size_t f = 0;
        for (std::size_t m = 0; m < table.size(); ++m) {
            const std::int64_t from = starts[0] + table[m];
            const std::int64_t to = m + 1 < table.size() ? starts[0] + table[m + 1] : w.fileSize;
            if (f >= starts.size() || starts[f] != from) {
                *why = "its compressed pixel data's offset table does not point at its fragments";
                return false;
            }
            for (; f < starts.size() && starts[f] < to; ++f)
                (*frames)[m].push_back(fragments[f]);
        }
        return true;
    }
    // Without a full table, the frames can still be told apart if there are as many fragments as
    // frames: one each, in file order.
    if (static_cast<std::int64_t>(fragments.size()) == image.frames) {
        for (std::size_t m = 0; m < fragments.size(); ++m)
            (*frames)[m].push_back(fragments[m]);
        return true;
    }
    *why = "its " + std::to_string(fragments.size()) + " fragments of compressed pixel data cannot be told apart as " +
           std::to_string(image.frames) + " frames (no offset table)";
    return false;
}
