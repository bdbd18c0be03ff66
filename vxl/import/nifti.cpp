// NIfTI-1 and NIfTI-2, whatever the file's name: one file (magic n+1, n+2)
// or a header beside its .img (ni1, ni2), plain or gzipped as the content
// says. The header is read and checked here, nifticlib turns it into the
// orientation and the sizes, and the samples are then streamed a slice at a
// time from the data's offset, never loaded whole. Built into the module
// that vxl loads only for a DICOM or NIfTI source.
#include "vxl/import/libraries.h"

#include <nifti2_io.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/checked.h"
#include "lib/platform.h"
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
    bool notRegular = false;
    std::FILE* f = vxOpenRegularForReading(path.c_str(), &notRegular);
    if (f == nullptr)
        return false;
    const bool gzip = std::fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    std::fclose(f);
    return gzip;
}

// A regular file at `path`.
bool isFile(const std::string& path) {
    bool notRegular = false;
    std::int64_t size = 0;
    return vxPathFileSize(path.c_str(), &size, &notRegular);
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

// What the header's first look finds.
struct Header {
    unsigned char bytes[540] = {};
    int version = 1;            // 1 or 2
    int size = 348;             // the header's bytes: 348 or 540
    bool swap = false;          // written in the other byte order
    bool pair = false;          // ni1, ni2: the samples are in the .img beside it
    float offset1 = 0;          // vox_offset of NIfTI-1
    std::int64_t offset2 = 0;   // of NIfTI-2
    std::int64_t dims[8] = {};  // dim[0] (their count) to dim[7]
};

// The header from `stream`: its size field and magic say NIfTI-1 or -2 (in
// either byte order), its dimension count lies in 1 to 7 and every
// dimension it counts is positive. Gzipped, a stream that does not inflate
// is named as such.
bool readHeader(VxlByteStream& stream, bool gzip, const std::string& path, Header* header, std::string* reason) {
    unsigned char* h = header->bytes;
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
    header->swap = size != 348 && size != 540;
    const bool swap = header->swap;
    header->size = swap ? swapped : size;
    if (header->size == 348) {
        if (std::memcmp(h + 344, "n+1", 4) != 0 && std::memcmp(h + 344, "ni1", 4) != 0)
            return bad("not a readable NIfTI-1 or NIfTI-2 file (no NIfTI magic)");
        header->version = 1;
        header->pair = h[345] == 'i';
        header->dims[0] = field<std::int16_t>(h, 40, swap);
        for (int d = 1; d <= 7 && d <= header->dims[0]; ++d)
            header->dims[d] = field<std::int16_t>(h, 40 + 2 * d, swap);
        header->offset1 = field<float>(h, 108, swap);
        VxlSampleType type;
        if (!niftiType(field<std::int16_t>(h, 70, swap), &type))
            return bad("datatype " + std::to_string(field<std::int16_t>(h, 70, swap)) + " is not a scalar type this reads");
    } else if (header->size == 540) {
        if (!take(h + 348, 540 - 348, "its NIfTI-2 header is cut short"))
            return false;
        if (std::memcmp(h + 4, "n+2\0\r\n\032\n", 8) != 0 && std::memcmp(h + 4, "ni2\0\r\n\032\n", 8) != 0)
            return bad("not a readable NIfTI-1 or NIfTI-2 file (no NIfTI-2 magic)");
        header->version = 2;
        header->pair = h[5] == 'i';
        header->dims[0] = field<std::int64_t>(h, 16, swap);
        for (int d = 1; d <= 7 && d <= header->dims[0]; ++d)
            header->dims[d] = field<std::int64_t>(h, 16 + 8 * d, swap);
        header->offset2 = field<std::int64_t>(h, 168, swap);
        VxlSampleType type;
        if (!niftiType(field<std::int16_t>(h, 12, swap), &type))
            return bad("datatype " + std::to_string(field<std::int16_t>(h, 12, swap)) + " is not a scalar type this reads");
    } else {
        return bad("not a readable NIfTI-1 or NIfTI-2 file (no header size of 348 or 540)");
    }
    const std::int64_t dims = header->dims[0];
    if (dims < 1 || dims > 7)
        return bad("it counts " + std::to_string(dims) + " dimensions, not 1 to 7");
    for (int d = 1; d <= dims; ++d)
        if (header->dims[d] < 1 || header->dims[d] > (std::int64_t{1} << 40))
            return bad("its dimension " + std::to_string(d) + " (" + std::to_string(header->dims[d]) +
                       ") is out of range");
    return true;
}

struct NiftiFree {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};

// The .img beside a pair's header NAME.hdr (or NAME.hdr.gz): NAME.img or
// NAME.img.gz, in either case; empty when there is none.
std::string imageBeside(const std::string& header) {
    for (const char* ext : {".hdr", ".HDR", ".hdr.gz", ".HDR.gz", ".HDR.GZ"}) {
        const std::size_t n = std::strlen(ext);
        if (header.size() <= n || header.compare(header.size() - n, n, ext) != 0)
            continue;
        const std::string name = header.substr(0, header.size() - n);
        for (const char* img : {".img", ".img.gz", ".IMG", ".IMG.gz", ".IMG.GZ"})
            if (isFile(name + img))
                return name + img;
    }
    return std::string();
}

// vox_offset as the header holds it: a float in NIfTI-1, shortest form.
std::string offsetText(const Header& header) {
    char text[64];
    const auto r = header.version == 1 ? std::to_chars(text, text + sizeof text, header.offset1)
                                       : std::to_chars(text, text + sizeof text, header.offset2);
    return std::string(text, r.ptr);
}

std::unique_ptr<VxlSource> openNifti(const std::string& path, std::int64_t volume, std::string* reason) {
    const auto bad = [&](const std::string& what) {
        *reason = vxlReason(path, what);
        return nullptr;
    };
    auto stream = std::make_unique<VxlByteStream>();
    if (!stream->open(path, reason))
        return nullptr;
    const bool gzip = startsAsGzip(path);
    if (gzip && !stream->startInflating(-1, reason))
        return nullptr;
    // nifticlib takes a header's dimensions on trust (a hostile NIfTI-2
    // header crashes it): the header passes a first look here, and only
    // then does nifticlib see it, from these bytes, whatever the file's name.
    Header header;
    if (!readHeader(*stream, gzip, path, &header, reason))
        return nullptr;
    nifti_set_debug_level(0);
    std::unique_ptr<nifti_image, NiftiFree> image;
    {
        // Some of its messages ignore the debug level; the one-line rule
        // holds here, so they go nowhere.
        QuietStandardError quiet;
        if (header.version == 1) {
            nifti_1_header n1;
            std::memcpy(&n1, header.bytes, sizeof n1);
            image.reset(nifti_convert_n1hdr2nim(n1, nullptr));
        } else {
            nifti_2_header n2;
            std::memcpy(&n2, header.bytes, sizeof n2);
            image.reset(nifti_convert_n2hdr2nim(n2, nullptr));
        }
    }
    if (!image)
        return bad("not a readable NIfTI-1 or NIfTI-2 file");
    const nifti_image& n = *image;

    VxlSourceInfo info;
    if (!niftiType(n.datatype, &info.type))
        return bad(std::string("datatype '") + nifti_datatype_string(n.datatype) + "' is not a scalar type this reads");
    info.size[0] = header.dims[0] >= 1 ? header.dims[1] : 1;
    info.size[1] = header.dims[0] >= 2 ? header.dims[2] : 1;
    info.size[2] = header.dims[0] >= 3 ? header.dims[3] : 1;
    // Volumes along the fourth axis (time points); the axes beyond it must
    // hold one sample.
    std::int64_t volumes = header.dims[0] >= 4 ? header.dims[4] : 1;
    for (int d = 5; d <= header.dims[0]; ++d)
        if (header.dims[d] > 1)
            return bad("axis " + std::to_string(d) + " has " + std::to_string(header.dims[d]) +
                       " samples: only the volumes along axis 4 are picked (--volume)");
    if (!vxlPickVolume(volumes, &volume, path, reason))
        return nullptr;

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
    if (m != nullptr) {
        // The affine's last column: where sample (0, 0, 0) lies, in RAS.
        info.geometry.hasOrigin = true;
        info.geometry.origin[0] = -m->m[0][3];
        info.geometry.origin[1] = -m->m[1][3];
        info.geometry.origin[2] = m->m[2][3];
    }
    if (std::isfinite(n.scl_slope) && n.scl_slope != 0 && std::isfinite(n.scl_inter)) {
        info.slope = n.scl_slope;
        info.intercept = n.scl_inter;
    }

    std::int64_t sliceBytes = 0, volumeBytes = 0, allBytes = 0;
    if (!vxlVolumeBytes(info, path, &sliceBytes, &volumeBytes, reason))
        return nullptr;
    if (!vxCheckedMul(volumeBytes, volumes, &allBytes))
        return bad("its sizes overflow 64 bits");

    // Where the samples start: past the header in one file (0 is no
    // offset there), anywhere in a pair's .img; a whole number of bytes.
    // A float offset beyond 2^62 lies past the end of any file.
    std::int64_t start = header.offset2;
    if (header.version == 1) {
        const float f = header.offset1;
        if (!(f == std::floor(f)))
            return bad("its vox_offset " + offsetText(header) + " is not a whole number of bytes");
        start = std::fabs(f) < 0x1p62f ? static_cast<std::int64_t>(f) : f < 0 ? -1 : INT64_MAX;
    }
    if (start < 0)
        return bad("its vox_offset " + offsetText(header) + " is negative");
    if (!header.pair && start < header.size)
        return bad("its vox_offset " + offsetText(header) + " lies within its " + std::to_string(header.size) +
                   "-byte header");

    info.inputFiles.push_back(path);
    if (header.pair) {
        const std::string data = imageBeside(path);
        if (data.empty())
            return bad("a header of a .hdr and .img pair, but no .img beside it");
        info.inputFiles.push_back(data);
        stream = std::make_unique<VxlByteStream>();
        if (!stream->open(data, reason))
            return nullptr;
        if (startsAsGzip(data) && !stream->startInflating(-1, reason))
            return nullptr;
    }
    // The volume picked follows the ones before it.
    const std::int64_t before = volume * volumeBytes;  // at most allBytes
    if (stream->inflating()) {
        const std::int64_t passed = header.pair ? 0 : header.size;
        if (!stream->skip(start - passed, reason) || !stream->skip(before, reason))
            return nullptr;
    } else {
        if (start > stream->fileSize())
            return bad("its vox_offset " + offsetText(header) + " lies past the end of " +
                       (header.pair ? "its .img" : "the file") + " (" + std::to_string(stream->fileSize()) +
                       " bytes)");
        if (stream->fileSize() - start < allBytes)
            return bad(std::string(header.pair ? "its .img" : "it") + " holds fewer than the " +
                       std::to_string(allBytes) + " bytes of samples its header declares");
        if (!stream->seek(start + before, reason))
            return nullptr;
    }
    return vxlStreamSource(info, std::move(stream), n.byteorder == kBigEndianOrder, sliceBytes, VxlVolumePick(),
                           reason);
}

}  // namespace

VxlSource* vxlModuleOpenNifti(const std::string& path, std::int64_t volume, std::string* reason) {
    return openNifti(path, volume, reason).release();
}
