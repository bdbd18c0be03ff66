/*
 * Walks the markers and tables at the front of a compressed frame and compares what they say with
 * the image, without decoding a sample. The entry point at the end wraps the open file and the
 * fragment list in a reader that makes them look like one run of bytes, then picks a checker by
 * transfer syntax. The JPEG and JPEG 2000 checkers fill a small header record and share one
 * comparison; the RLE one compares segment counts and offsets itself. Each checker returns at its
 * first mismatch with a message in the caller's string, which stays untouched when the frame
 * passes.
 */
#include "vxl/import/dicom/codestream.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lib/platform.h"

namespace {

// A frame's bytes, its fragments one after another, read where they lie.
class Frame {
public:
    Frame(int fd, const VxlDicomFragments& fragments) : fd_(fd), fragments_(fragments) {
        for (const auto& f : fragments_)
            size_ += f.second;
    }

    std::int64_t size() const { return size_; }

    // `n` bytes from `at` of the frame, or false when the frame ends first.
    bool read(std::int64_t at, void* into, std::size_t n) const {
        // Comparing with size_ - at rather than adding at and n keeps a large offset from
        // overflowing; an offset past the end makes the difference negative, so it fails even for
        // n of 0.
        if (at < 0 || static_cast<std::int64_t>(n) > size_ - at)
            return false;
        unsigned char* out = static_cast<unsigned char*>(into);
        for (const auto& f : fragments_) {
            if (n == 0)
                break;
            // Whole fragments before the offset are skipped, with at made relative to the next
            // one. With fragments of 10 and 20 bytes, a read of 4 at 8 takes 2 bytes from the
            // first, then at becomes 0 and the other 2 come from the start of the second.
            if (at >= f.second) {
                at -= f.second;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(f.second - at, n));
            std::size_t got = 0;
            // A short read counts as a failure, so a caller that gets true has all its bytes.
            if (!vxReadAt(fd_, f.first + at, out, take, &got) || got != take)
                return false;
            out += take;
            n -= take;
            at = 0;
        }
        return n == 0;
    }

private:
    int fd_;
    // Held by reference: the caller's list must outlive this object.
    const VxlDicomFragments& fragments_;
    std::int64_t size_ = 0;
};

std::uint32_t be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// What a codestream's header says of its image.
struct Header {
    std::uint64_t columns = 0, rows = 0;
    std::uint32_t components = 0, precision = 0;
};

// The header against the image: sizes, one component, and samples of the
// image's width (a precision of more bits than it allocates does not fit
// its samples, and one that fits in fewer bytes is decoded into them as
// samples of that width).
bool matches(const char* kind, const Header& h, const VxlDicomImage& image, std::string* why) {
    if (h.columns != static_cast<std::uint64_t>(image.columns) || h.rows != static_cast<std::uint64_t>(image.rows)) {
        *why = std::string("its ") + kind + " frame is " + std::to_string(h.columns) + " x " + std::to_string(h.rows) +
               ", where the image is " + std::to_string(image.columns) + " x " + std::to_string(image.rows);
        return false;
    }
    if (h.components != 1) {
        *why = std::string("its ") + kind + " frame has " + std::to_string(h.components) +
               " components, where a grey image has 1";
        return false;
    }
    const std::uint32_t allocated = static_cast<std::uint32_t>(image.bitsAllocated);
    // The precision must need as many whole bytes as the image allocates: 9 to 16 bits pass for 16
    // allocated, 1 to 8 for 8. A 12-bit frame for an image of 8 fails the first test, an 8-bit
    // frame for one of 16 the second, since 8 + 8 <= 16.
    if (h.precision > allocated || h.precision + 8 <= allocated) {
        *why = std::string("its ") + kind + " frame holds " + std::to_string(h.precision) +
               "-bit samples, where the image's are " + std::to_string(image.bitsStored) + " bits in " +
               std::to_string(allocated);
        return false;
    }
    return true;
}

// Checks only the 64-byte table, a little-endian segment count followed by the offsets; the
// segments' own run lengths are not looked at.
bool rle(const Frame& f, const VxlDicomImage& image, std::string* why) {
    unsigned char table[64];
    if (!f.read(0, table, sizeof table)) {
        *why = "its RLE frame is shorter than its segment table";
        return false;
    }
    const std::uint32_t segments = le32(table);
    // Each byte of a sample has a segment of its own, so a 16-bit grey image takes two.
    const std::uint32_t want = static_cast<std::uint32_t>(image.bitsAllocated / 8);
    if (segments != want) {
        *why = "its RLE frame has " + std::to_string(segments) + " segments, where " +
               std::to_string(image.bitsAllocated) + "-bit grey samples take " + std::to_string(want);
        return false;
    }
    std::uint32_t last = 0;
    for (std::uint32_t n = 0; n < segments; ++n) {
        const std::uint32_t offset = le32(table + 4 + 4 * n);
        // The first segment starts right behind the table, and the offsets then rise strictly, so
        // no two segments share a start. In a frame of 9000 bytes, 64 and 5000 pass; 64 and 64, or
        // 64 and 9000, do not.
        if ((n == 0 && offset != 64) || (n > 0 && offset <= last) || offset >= f.size()) {
            *why = "its RLE frame's segment " + std::to_string(n + 1) + " does not start inside it, after the one before";
            return false;
        }
        last = offset;
    }
    return true;
}

// JPEG and JPEG-LS: the markers from SOI to the frame header.
bool jpeg(const Frame& f, const VxlDicomImage& image, bool ls, std::string* why) {
    const char* kind = ls ? "JPEG-LS" : "JPEG";
    unsigned char b[10];
    if (!f.read(0, b, 2) || b[0] != 0xff || b[1] != 0xd8) {
        *why = std::string("its ") + kind + " frame does not start as one (no SOI marker)";
        return false;
    }
    std::int64_t at = 2;
    // The step count bounds the walk over a frame that is nothing but markers or fill; each fill
    // byte uses up a step too. Every break below ends in the "no frame header" message.
    for (int segment = 0; segment < 4096; ++segment) {
        if (!f.read(at, b, 2) || b[0] != 0xff)
            break;
        const unsigned m = b[1];
        if (m == 0xff) {  // fill
            // Only one byte on, since the second 0xff may itself be the one that starts the
            // marker.
            ++at;
            continue;
        }
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {  // markers without a length
            at += 2;
            continue;
        }
        if (m == 0xda || m == 0xd9)
            break;  // a scan, or the end, before any frame header
        // The length counts its own two bytes, so less than 2 is malformed. This read overwrites
        // b, which is why the marker was copied to m first.
        if (!f.read(at + 2, b, 2) || be16(b) < 2)
            break;
        const std::int64_t length = be16(b);
        // 0xc4, 0xc8 and 0xcc lie in the SOFn range but are not frame headers: they are the
        // Huffman tables, a reserved marker and the arithmetic coding conditions.
        const bool sof = ls ? m == 0xf7 : (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc);
        if (sof) {
            // Two bytes of length and six of fields: precision, two of height, two of width, and
            // the component count.
            if (length < 8 || !f.read(at + 4, b, 6))
                break;
            Header h;
            h.precision = b[0];
            h.rows = be16(b + 1);
            h.columns = be16(b + 3);
            h.components = b[5];
            if (h.rows == 0) {
                *why = std::string("its ") + kind + " frame leaves its height to a later marker, which is not read";
                return false;
            }
            return matches(kind, h, image, why);
        }
        // The marker's two bytes are not part of its length: a segment of length 16 at offset 2
        // leads to the next marker at 20.
        at += 2 + length;
    }
    *why = std::string("its ") + kind + " frame has no frame header (" + (ls ? "SOF55" : "SOFn") + ") before its data";
    return false;
}

// JPEG 2000: SIZ, then every tile-part, so that a codestream that lacks
// some of the tiles it declares is seen.
bool j2k(const Frame& f, const VxlDicomImage& image, std::string* why) {
    const char* kind = "JPEG 2000";
    unsigned char b[48];
    std::int64_t start = 0;
    // A JP2 file in place of a codestream: its codestream box.
    if (f.read(0, b, 12) && be32(b) == 12 && be32(b + 4) == 0x6a502020) {
        std::int64_t at = 0;
        start = -1;
        for (int box = 0; box < 256 && f.read(at, b, 8); ++box) {
            std::int64_t length = be32(b), header = 8;
            if (length == 1) {
                // The 64-bit length goes behind the first eight bytes in b, so the box type at b +
                // 4 is still there for the test below.
                if (!f.read(at + 8, b + 8, 8))
                    break;
                length = static_cast<std::int64_t>(static_cast<std::uint64_t>(be32(b + 8)) << 32 | be32(b + 12));
                header = 16;
            }
            // Tested before the length, because a last box may give its length as 0, meaning up to
            // the end of the file. Any other box with such a length ends the search.
            if (be32(b + 4) == 0x6a703263) {  // jp2c
                start = at + header;
                break;
            }
            if (length < header)
                break;
            at += length;
        }
        if (start < 0) {
            *why = "its JPEG 2000 frame is a JP2 file without a codestream";
            return false;
        }
    }
    if (!f.read(start, b, 44) || be16(b) != 0xff4f || be16(b + 2) != 0xff51) {
        *why = "its JPEG 2000 frame does not start as a codestream (SOC, then SIZ)";
        return false;
    }
    const std::uint32_t lsiz = be16(b + 4);
    const std::uint64_t xsiz = be32(b + 8), ysiz = be32(b + 12), xo = be32(b + 16), yo = be32(b + 20);
    const std::uint64_t xt = be32(b + 24), yt = be32(b + 28), xto = be32(b + 32), yto = be32(b + 36);
    Header h;
    h.components = be16(b + 40);
    // The image area must not be empty, and the first tile must contain its top left corner. The
    // values are held in 64 bits so that sums such as xto + xt cannot wrap. Nonzero tile sizes are
    // also what the divisions below rely on. The segment takes 38 bytes and 3 for each component,
    // so 41 for a grey image.
    if (xo >= xsiz || yo >= ysiz || xt == 0 || yt == 0 || xto > xo || yto > yo || xto + xt <= xo || yto + yt <= yo ||
        h.components == 0 || lsiz != 38 + 3 * h.components) {
        *why = "its JPEG 2000 frame's image and tile sizes (SIZ) do not hold together";
        return false;
    }
    h.columns = xsiz - xo;
    h.rows = ysiz - yo;
    // The low seven bits hold the precision less one and the top bit the sign, so 0x0b and 0x8b
    // both give 12 bits; the sign is not compared with the image.
    h.precision = (b[42] & 0x7f) + 1u;
    if (!matches(kind, h, image, why))
        return false;
    // Tiles across times tiles down, each rounded up so that a partial tile at the edge counts: a
    // width of 512 with tiles of 200 from 0 gives (512 + 199) / 200 = 3.
    const std::uint64_t tiles = ((xsiz - xto + xt - 1) / xt) * ((ysiz - yto + yt - 1) / yt);
    // Besides the format's limit, this bounds the two vectors below, which are sized by a number
    // taken from the file.
    if (tiles > 65535) {
        *why = "its JPEG 2000 frame declares " + std::to_string(tiles) + " tiles, more than a codestream can number";
        return false;
    }
    // The main header's markers, to the first tile-part.
    std::int64_t at = start + 2 + 2 + lsiz;
    for (int segment = 0;; ++segment) {
        if (segment >= 4096 || !f.read(at, b, 4) || b[0] != 0xff || be16(b + 2) < 2) {
            *why = "its JPEG 2000 frame's main header does not lead to a tile";
            return false;
        }
        // The position stays on this first SOT marker, where the loop over tile-parts starts
        // reading.
        if (b[1] == 0x90)
            break;
        at += 2 + be16(b + 2);
    }
    // For each tile, the tile-parts met and the number its headers announce; 0 in declared means
    // none has announced one.
    std::vector<std::uint16_t> parts(static_cast<std::size_t>(tiles), 0), declared(static_cast<std::size_t>(tiles), 0);
    for (;;) {
        if (!f.read(at, b, 12) || be16(b) != 0xff90 || be16(b + 2) != 10) {
            *why = "its JPEG 2000 frame holds something other than tile-parts after its header";
            return false;
        }
        const std::uint32_t tile = be16(b + 4), length = be32(b + 6), count = b[11];
        // Must come before the tile number is used as an index into parts and declared.
        if (tile >= tiles) {
            *why = "its JPEG 2000 frame holds a tile " + std::to_string(tile) + " of the " + std::to_string(tiles) +
                   " it declares";
            return false;
        }
        ++parts[tile];
        if (count != 0)
            declared[tile] = static_cast<std::uint16_t>(count);
        if (length == 0)
            break;  // the last tile-part, running to the end
        // A tile-part holds at least its 12-byte SOT segment and the 2-byte SOD marker. The
        // minimum also makes each round move forward, and the second test catches a frame that
        // stops within the length it gives.
        if (length < 14 || static_cast<std::int64_t>(length) > f.size() - at) {
            *why = "its JPEG 2000 frame is cut short inside tile " + std::to_string(tile);
            return false;
        }
        at += length;
        // The end of the codestream: EOC, or the frame's end (less the byte
        // that pads a fragment to an even length).
        if (f.size() - at < 12 || (f.read(at, b, 2) && be16(b) == 0xffd9))
            break;
    }
    // Reached however the walk ended, so a frame cut off neatly between tile-parts is still
    // refused. With 4 tiles declared and parts seen for 0 to 2, tile 3 is reported.
    for (std::size_t t = 0; t < parts.size(); ++t) {
        if (parts[t] == 0 || parts[t] < declared[t]) {
            *why = "its JPEG 2000 frame lacks " + std::string(parts[t] == 0 ? "" : "parts of ") + "tile " +
                   std::to_string(t) + " of the " + std::to_string(tiles) + " it declares";
            return false;
        }
    }
    return true;
}

bool oneOf(const std::string& uid, std::initializer_list<const char*> uids) {
    for (const char* u : uids)
        if (uid == u)
            return true;
    return false;
}

}  // namespace

bool vxlDicomCheckCodestream(int fd, const VxlDicomImage& image, const VxlDicomFragments& fragments,
                             std::string* why) {
    const Frame frame(fd, fragments);
    const std::string& syntax = image.where.transferSyntax;
    if (syntax == "1.2.840.10008.1.2.5")
        return rle(frame, image, why);
    if (oneOf(syntax, {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81"}))
        return jpeg(frame, image, true, why);
    // The high-throughput kinds (201 to 203) keep the main header and tile-part layout of plain
    // JPEG 2000, so the same walk serves them.
    if (oneOf(syntax, {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.92",
                       "1.2.840.10008.1.2.4.93", "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202",
                       "1.2.840.10008.1.2.4.203"}))
        return j2k(frame, image, why);
    // The JPEG processes: 1.2.840.10008.1.2.4.50 to .66, and .70.
    const std::string jpegFamily = "1.2.840.10008.1.2.4.";
    if (syntax.compare(0, jpegFamily.size(), jpegFamily) == 0) {
        const std::string process = syntax.substr(jpegFamily.size());
        // The comparison is by text, so the length is tested as well: "500" would otherwise sort
        // between "50" and "66".
        if (process == "70" || (process.size() == 2 && process >= "50" && process <= "66"))
            return jpeg(frame, image, false, why);
    }
    return true;
}
