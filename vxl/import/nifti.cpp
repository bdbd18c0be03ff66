// NIfTI-1 and NIfTI-2 (.nii, .nii.gz): nifticlib reads and checks the
// header; the samples are then streamed a slice at a time from the data's
// offset, through zlib when the file is gzipped, never loaded whole. Built
// into the module that vxl loads only for a DICOM or NIfTI source.
#include "vxl/import/libraries.h"

#include <nifti2_io.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/checked.h"
#include "vxl/import/stream.h"

namespace {

// nifticlib's `byteorder` of a file written most significant byte first (its
// own name for it is kept inside the library).
constexpr int kBigEndianOrder = 2;

bool niftiType(int datatype, VxlSampleType* type) {
    switch (datatype) {
    case DT_UINT8: *type = VxlSampleType::U8; return true;
    case DT_INT8: *type = VxlSampleType::S8; return true;
    case DT_UINT16: *type = VxlSampleType::U16; return true;
    case DT_INT16: *type = VxlSampleType::S16; return true;
    case DT_UINT32: *type = VxlSampleType::U32; return true;
    case DT_INT32: *type = VxlSampleType::S32; return true;
    case DT_UINT64: *type = VxlSampleType::U64; return true;
    case DT_INT64: *type = VxlSampleType::S64; return true;
    case DT_FLOAT32: *type = VxlSampleType::F32; return true;
    case DT_FLOAT64: *type = VxlSampleType::F64; return true;
    default: return false;
    }
}

// By its first two bytes, not its name: a gzipped .nii or a plain .nii.gz
// must still be read as it is.
bool startsAsGzip(const std::string& path) {
    unsigned char magic[2] = {0, 0};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    const bool gzip = std::fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    std::fclose(f);
    return gzip;
}

// Standard error sent to /dev/null for as long as this lives.
class QuietStandardError {
public:
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0)
            dup2(null, 2);
        if (null >= 0)
            ::close(null);
    }
    ~QuietStandardError() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};

template <typename T>
T field(const unsigned char* header, int at, bool swap) {
    T v;
    std::memcpy(&v, header + at, sizeof v);
    if (swap)
        vxlSwapSamples(&v, 1, sizeof v);
    return v;
}

// The first look at a header: its size field and magic say NIfTI-1 or -2
// (in either byte order), its dimension count lies in 1 to 7 and every
// dimension it counts is positive. Reads through gzip when the file is
// gzipped, so a stream that does not inflate is named as such.
bool headerLooksSound(const std::string& path, std::string* reason) {
    VxlByteStream stream;
    if (!stream.open(path, reason))
        return false;
    unsigned char h[540] = {};
    const bool gzip = startsAsGzip(path);
    if (gzip && !stream.startInflating(-1, reason))
        return false;
    const auto bad = [&](const std::string& what) {
        *reason = vxlReason(path, what);
        return false;
    };
    // Gzipped, what the stream says (cut short, unreadable); else a header
    // cut short.
    const auto take = [&](unsigned char* to, std::int64_t size, const char* whatIfShort) {
        std::string why;
        if (stream.read(to, size, &why))
            return true;
        if (gzip)
            *reason = why;
        else
            bad(whatIfShort);
        return false;
    };
    if (!take(h, 348, "not a readable NIfTI-1 or NIfTI-2 file (shorter than a header)"))
        return false;
    std::int32_t size;
    std::memcpy(&size, h, 4);
    std::int32_t swapped = size;
    vxlSwapSamples(&swapped, 1, 4);
    const bool swap = size != 348 && size != 540;
    const std::int32_t sizeofHeader = swap ? swapped : size;
    if (sizeofHeader == 348) {
        if (std::memcmp(h + 344, "n+1", 4) != 0 && std::memcmp(h + 344, "ni1", 4) != 0)
            return bad("not a readable NIfTI-1 or NIfTI-2 file (no NIfTI magic)");
        const std::int16_t dims = field<std::int16_t>(h, 40, swap);
        if (dims < 1 || dims > 7)
            return bad("it counts " + std::to_string(dims) + " dimensions, not 1 to 7");
        for (int d = 1; d <= dims; ++d)
            if (field<std::int16_t>(h, 40 + 2 * d, swap) < 1)
                return bad("its dimension " + std::to_string(d) + " is not positive");
        VxlSampleType type;
        if (!niftiType(field<std::int16_t>(h, 70, swap), &type))
            return bad("datatype " + std::to_string(field<std::int16_t>(h, 70, swap)) + " is not a scalar type this reads");
        return true;
    }
    if (sizeofHeader == 540) {
        if (!take(h + 348, 540 - 348, "its NIfTI-2 header is cut short"))
            return false;
        if (std::memcmp(h + 4, "n+2\0\r\n\032\n", 8) != 0 && std::memcmp(h + 4, "ni2\0\r\n\032\n", 8) != 0)
            return bad("not a readable NIfTI-1 or NIfTI-2 file (no NIfTI-2 magic)");
        const std::int64_t dims = field<std::int64_t>(h, 16, swap);
        if (dims < 1 || dims > 7)
            return bad("it counts " + std::to_string(dims) + " dimensions, not 1 to 7");
        for (int d = 1; d <= dims; ++d) {
            const std::int64_t n = field<std::int64_t>(h, 16 + 8 * d, swap);
            if (n < 1 || n > (std::int64_t{1} << 40))
                return bad("its dimension " + std::to_string(d) + " (" + std::to_string(n) + ") is out of range");
        }
        VxlSampleType type;
        if (!niftiType(field<std::int16_t>(h, 12, swap), &type))
            return bad("datatype " + std::to_string(field<std::int16_t>(h, 12, swap)) + " is not a scalar type this reads");
        const std::int64_t offset = field<std::int64_t>(h, 168, swap);
        if (offset < 0)
            return bad("its data offset is negative");
        return true;
    }
    return bad("not a readable NIfTI-1 or NIfTI-2 file (no header size of 348 or 540)");
}

struct NiftiFree {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};

}  // namespace

namespace {

std::unique_ptr<VxlSource> openNifti(const std::string& path, std::string* reason) {
    const auto bad = [&](const std::string& what) {
        *reason = vxlReason(path, what);
        return nullptr;
    };
    // nifticlib would look for other names beside a missing one, and takes
    // a header's dimensions on trust (a hostile NIfTI-2 header crashes it):
    // the file must be there, and its header must pass a first look here.
    if (!headerLooksSound(path, reason))
        return nullptr;
    nifti_set_debug_level(0);
    std::unique_ptr<nifti_image, NiftiFree> image;
    {
        // Some of its messages ignore the debug level; the one-line rule
        // holds here, so they go nowhere.
        QuietStandardError quiet;
        image.reset(nifti_image_read(path.c_str(), 0));
    }
    if (!image) {
        // A gzipped file whose stream is broken says so (its check sum).
        if (startsAsGzip(path)) {
            VxlByteStream stream;
            if (stream.open(path, reason) && (!stream.startInflating(-1, reason) || !stream.finish(reason)))
                return nullptr;
        }
        return bad("not a readable NIfTI-1 or NIfTI-2 file");
    }
    const nifti_image& n = *image;

    VxlSourceInfo info;
    if (!niftiType(n.datatype, &info.type))
        return bad(std::string("datatype '") + nifti_datatype_string(n.datatype) + "' is not a scalar type this reads");
    if (n.ndim < 1 || n.nx < 1 || n.ny < 1 || n.nz < 1)
        return bad("its dimensions are not positive");
    // A volume, perhaps with further axes of one sample (a single time point).
    for (int d = 4; d <= n.ndim && d <= 7; ++d)
        if (n.dim[d] > 1)
            return bad("axis " + std::to_string(d) + " has " + std::to_string(n.dim[d]) +
                       " samples: only one volume at a time is read");
    info.size[0] = n.nx;
    info.size[1] = n.ny;
    info.size[2] = n.ndim >= 3 ? n.nz : 1;

    // sform first, else qform; both map (i, j, k) to RAS with the spacing
    // in their columns. Negating x and y gives LPS.
    const nifti_dmat44* m = n.sform_code > 0 ? &n.sto_xyz : n.qform_code > 0 ? &n.qto_xyz : nullptr;
    const double pixdim[3] = {n.dx, n.dy, n.dz};
    for (int a = 0; a < 3; ++a) {
        if (m == nullptr) {
            info.spacing[a] = std::isfinite(pixdim[a]) && pixdim[a] != 0 ? std::fabs(pixdim[a]) : 1;
            continue;
        }
        const double v[3] = {-m->m[0][a], -m->m[1][a], m->m[2][a]};
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!std::isfinite(length) || !(length > 0))
            return bad("its " + std::string(n.sform_code > 0 ? "sform" : "qform") + " gives axis " +
                       std::to_string(a + 1) + " no direction");
        info.spacing[a] = length;
        for (int c = 0; c < 3; ++c)
            info.direction[a][c] = v[c] / length;
    }
    info.oriented = m != nullptr;
    if (std::isfinite(n.scl_slope) && n.scl_slope != 0 && std::isfinite(n.scl_inter)) {
        info.slope = n.scl_slope;
        info.intercept = n.scl_inter;
    }

    std::int64_t sliceBytes = 0, volumeBytes = 0;
    if (!vxlVolumeBytes(info, path, &sliceBytes, &volumeBytes, reason))
        return nullptr;
    const std::string data = n.iname != nullptr ? n.iname : path;
    info.inputFiles.push_back(path);
    if (data != path)
        info.inputFiles.push_back(data);

    auto stream = std::make_unique<VxlByteStream>();
    if (!stream->open(data, reason))
        return nullptr;
    if (n.iname_offset < 0)
        return bad("its data offset is negative");
    if (startsAsGzip(data)) {
        if (!stream->startInflating(-1, reason) || !stream->skip(n.iname_offset, reason))
            return nullptr;
    } else {
        if (stream->fileSize() < n.iname_offset || stream->fileSize() - n.iname_offset < volumeBytes)
            return bad("it holds fewer than the " + std::to_string(volumeBytes) + " bytes of samples its header declares");
        if (!stream->seek(n.iname_offset, reason))
            return nullptr;
    }
    return std::make_unique<VxlStreamSource>(info, std::move(stream), n.byteorder == kBigEndianOrder, sliceBytes);
}

}  // namespace

VxlSource* vxlModuleOpenNifti(const std::string& path, std::string* reason) {
    return openNifti(path, reason).release();
}
