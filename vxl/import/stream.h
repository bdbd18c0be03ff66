// What the NRRD and MetaImage readers share: a file's sample bytes read in
// order, straight from the file or through zlib (gzip or zlib streams), a
// slice at a time; byte order turned to the host's; header numbers parsed
// strictly; and a source that hands out the slices of such a stream.
#ifndef VXL_VXL_IMPORT_STREAM_H
#define VXL_VXL_IMPORT_STREAM_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vxl/import/source.h"

// "'PATH': WHAT", the form every reader's reason takes; control characters
// (a header's bytes quoted in it) become '?', so that it stays one line.
std::string vxlReason(const std::string& path, const std::string& what);
std::string vxlPrintable(const std::string& text);

// Parses all of `text` (surrounding blanks allowed) as one number.
bool vxlParseInt(const std::string& text, std::int64_t* value);
bool vxlParseDouble(const std::string& text, double* value);
// Splits at blanks (spaces, tabs).
std::vector<std::string> vxlWords(const std::string& text);
// `text` without leading and trailing blanks (and a trailing CR).
std::string vxlTrim(const std::string& text);

// The folder part of `header`'s path joined with `name`, unless `name` is
// absolute.
std::string vxlBesideHeader(const std::string& header, const std::string& name);

// Reads size x ... of a volume: bytes per slice and in all, in 64 bits;
// false with a reason naming `path` when a product overflows.
bool vxlVolumeBytes(const VxlSourceInfo& info, const std::string& path, std::int64_t* sliceBytes,
                    std::int64_t* volumeBytes, std::string* reason);

// The volume --volume picks (*volume; -1 when none was given) of a source
// of `volumes`: without it only a source of one; false with a reason naming
// `path`, the option and the count otherwise.
bool vxlPickVolume(std::int64_t volumes, std::int64_t* volume, const std::string& path, std::string* reason);

// Reverses the bytes of each of `count` samples of `bytes` bytes.
void vxlSwapSamples(void* samples, std::int64_t count, int bytes);

class VxlByteStream {
public:
    VxlByteStream() = default;
    ~VxlByteStream();
    VxlByteStream(const VxlByteStream&) = delete;
    VxlByteStream& operator=(const VxlByteStream&) = delete;

    // Opens a regular file for reading; its size is known from then on.
    bool open(const std::string& path, std::string* reason);
    const std::string& path() const { return path_; }
    std::int64_t fileSize() const { return fileSize_; }
    // Where in the file the next raw byte comes from.
    std::int64_t position() const { return position_; }
    // Whether bytes come through zlib.
    bool inflating() const { return inflating_; }
    // Moves to byte `offset` of the file (before any inflating starts).
    bool seek(std::int64_t offset, std::string* reason);
    // Skips `lines` line ends in the file (before any inflating starts).
    bool skipLines(std::int64_t lines, std::string* reason);
    // From here on, bytes come through zlib (a gzip or a zlib stream, told
    // apart by its first bytes); `limit` >= 0 caps the compressed bytes read.
    bool startInflating(std::int64_t limit, std::string* reason);
    // Exactly `size` bytes, or false with "the data ends early" or the like.
    bool read(void* bytes, std::int64_t size, std::string* reason);
    bool skip(std::int64_t size, std::string* reason);
    // After the last sample: a compressed stream must end soundly (its
    // check sum), even when no further sample is wanted from it.
    bool finish(std::string* reason);

private:
    bool fill(std::string* reason);
    bool unreadable(std::string* reason);

    std::string path_;
    std::FILE* file_ = nullptr;
    std::int64_t fileSize_ = 0, position_ = 0;
    bool inflating_ = false, memberEnded_ = false;
    std::int64_t compressedLeft_ = -1;  // -1: to the end of the file
    void* zstream_ = nullptr;           // z_stream, kept out of this header
    std::vector<unsigned char> input_;
};

// Which volume of a 4-D source is read, and where its bytes lie among the
// stream's: in runs of `run` bytes, the runs of every volume taking turns
// (the volume axis just above the axes a run spans; a run of a whole volume
// when it is the slowest axis).
struct VxlVolumePick {
    std::int64_t volumes = 1, volume = 0;
    std::int64_t run = 0;  // 0: one volume, in one run
};

// A source whose samples lie one slice after another in a VxlByteStream,
// in the byte order `bigEndian` says.
class VxlStreamSource : public VxlSource {
public:
    VxlStreamSource(const VxlSourceInfo& info, std::unique_ptr<VxlByteStream> stream, bool bigEndian,
                    std::int64_t sliceBytes, const VxlVolumePick& pick = VxlVolumePick());
    bool readSlice(std::int64_t k, void* samples, std::string* reason) override;
    // Reads slice 0 now, into a buffer that grows with the bytes that come,
    // so that a header claiming more than the data holds costs no memory
    // for the claim; false, with the stream's reason, when they do not come.
    bool readAhead(std::string* reason);

private:
    // The next `size` bytes of the volume read.
    bool take(void* bytes, std::int64_t size, std::string* reason);

    std::unique_ptr<VxlByteStream> stream_;
    bool swap_;
    std::int64_t sliceBytes_, next_ = 0;
    VxlVolumePick pick_;
    std::int64_t taken_ = 0, consumed_ = 0;  // bytes of the volume given, of the stream passed
    std::vector<unsigned char> ahead_, group_;
};

// A VxlStreamSource that has read its first slice ahead when `stream` is
// compressed (nothing says beforehand how much it holds); null with the
// reason when that fails.
std::unique_ptr<VxlSource> vxlStreamSource(const VxlSourceInfo& info, std::unique_ptr<VxlByteStream> stream,
                                           bool bigEndian, std::int64_t sliceBytes, const VxlVolumePick& pick,
                                           std::string* reason);

#endif
