// Raw slice files, one file per slice, named by a pattern with one %d: the
// archive's CThead, MRbrain and bunny slices. Every slice must be exactly
// --skip header bytes plus one slice of samples long, so that a wrong --size
// or --type shows at once instead of as a scrambled volume.
#include <cerrno>
#include <cstring>

#include "lib/checked.h"
#include "lib/platform.h"
#include "vxl/import/source.h"

namespace {

std::string quoted(const std::string& path, const std::string& what) { return "'" + path + "': " + what; }

std::string typeName(const VxlRawOptions& o) {
    switch (o.type) {
    case VxlSampleType::U8: return "u8";
    case VxlSampleType::U16: return o.bigEndian ? "u16be" : "u16le";
    case VxlSampleType::S16: return o.bigEndian ? "s16be" : "s16le";
    default: return "?";
    }
}

class RawSource : public VxlSource {
public:
    RawSource(const VxlSourceInfo& info, const VxlRawOptions& options, std::int64_t sliceBytes)
        : options_(options), sliceBytes_(sliceBytes) {
        info_ = info;
    }

    bool randomAccess() const override { return true; }

    bool readSlice(std::int64_t k, void* samples, std::string* reason) override {
        const std::string& path = info_.inputFiles[static_cast<std::size_t>(k)];
        bool notRegular = false;
        errno = 0;
        std::FILE* in = vxOpenRegularForReading(path.c_str(), &notRegular);
        if (in == nullptr) {
            *reason = quoted(path, notRegular ? "not a regular file"
                                   : vxOpenFailedAsMissing() ? "no such file"
                                                             : std::string("cannot open: ") + std::strerror(errno));
            return false;
        }
        // Unbuffered: the one read lands straight in place.
        std::setvbuf(in, nullptr, _IONBF, 0);
        // Its size was checked when the series was opened; a file cut short
        // since then shows as a short read.
        bool ok = options_.skip == 0 || vxSeek(in, options_.skip);
        if (ok)
            ok = std::fread(samples, 1, static_cast<std::size_t>(sliceBytes_), in) ==
                 static_cast<std::size_t>(sliceBytes_);
        std::fclose(in);
        if (!ok) {
            *reason = quoted(path, "cut short or changed while read: its " + std::to_string(sliceBytes_) +
                                       " sample bytes could not be read");
            return false;
        }
        const bool swap = options_.bigEndian == VX_HOST_LITTLE_ENDIAN;
        if (swap && vxlSampleBytes(options_.type) == 2) {
            std::uint16_t* s = static_cast<std::uint16_t*>(samples);
            const std::int64_t n = sliceBytes_ / 2;
            for (std::int64_t p = 0; p < n; ++p)
                s[p] = vxSwapBytes16(s[p]);
        }
        return true;
    }

private:
    VxlRawOptions options_;
    std::int64_t sliceBytes_;
};

// The size of the file at `path`, or -1 when there is no regular file.
std::int64_t sizeOf(const std::string& path, std::string* why) {
    bool notRegular = false;
    std::int64_t size = -1;
    errno = 0;
    if (vxPathFileSize(path.c_str(), &size, &notRegular))
        return size;
    *why = notRegular ? "not a regular file"
           : vxOpenFailedAsMissing() ? "no such file"
                                     : std::string("cannot open: ") + std::strerror(errno);
    return -1;
}

}  // namespace

std::unique_ptr<VxlSource> vxlOpenRaw(const VxlRawOptions& options, std::string* reason) {
    const std::size_t at = options.pattern.find("%d");
    if (at == std::string::npos || options.pattern.find('%', at + 2) != std::string::npos ||
        options.pattern.find('%') != at) {
        *reason = quoted(options.pattern, "a raw slice pattern needs one %d and no other %");
        return nullptr;
    }
    std::int64_t samples = 0, sliceBytes = 0;
    if (options.width < 1 || options.height < 1 || options.skip < 0 ||
        !vxCheckedMul(options.width, options.height, &samples) ||
        !vxCheckedMul(samples, vxlSampleBytes(options.type), &sliceBytes) || sliceBytes > INT64_MAX - options.skip) {
        *reason = quoted(options.pattern, "slices of " + std::to_string(options.width) + " x " +
                                              std::to_string(options.height) + " samples overflow 64 bits");
        return nullptr;
    }
    VxlSourceInfo info;
    info.size[0] = options.width;
    info.size[1] = options.height;
    info.type = options.type;
    // Raw slices say nothing of where they lie: only the command line can.
    info.geometry.hasOrigin = options.origin;
    for (int c = 0; c < 3; ++c)
        info.geometry.origin[c] = options.origins[c];
    const std::int64_t expected = options.skip + sliceBytes;
    for (std::int64_t k = options.first; options.last < 0 || k <= options.last; ++k) {
        std::string path = options.pattern;
        path.replace(at, 2, std::to_string(k));
        std::string why;
        const std::int64_t size = sizeOf(path, &why);
        if (size < 0) {
            // Counting while files exist ends at the first one missing.
            if (options.last < 0 && why == "no such file" && k > options.first)
                break;
            *reason = quoted(path, why);
            return nullptr;
        }
        if (size != expected) {
            *reason = quoted(path, std::to_string(size) + " bytes, not the " + std::to_string(expected) + " of " +
                                       (options.skip > 0 ? std::to_string(options.skip) + " header bytes and " : "") +
                                       "a " + std::to_string(options.width) + " x " + std::to_string(options.height) +
                                       " " + typeName(options) + " slice");
            return nullptr;
        }
        info.inputFiles.push_back(path);
        if (k == INT64_MAX)
            break;
    }
    info.size[2] = static_cast<std::int64_t>(info.inputFiles.size());
    return std::unique_ptr<VxlSource>(new RawSource(info, options, sliceBytes));
}
