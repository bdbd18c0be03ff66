// Fuzz target for vxl import's DICOM reader: any bytes as the one file of a
// folder, opened as a DICOM source on one thread and, when it opens, every
// slice read. What must hold whatever the bytes:
//   - a refusal is one line naming a file (or the folder, listing the
//     volumes of a file that holds several);
//   - a source has sizes from 1 up, positive finite spacings, unit
//     directions, and slice positions (if any) one per slice, rising;
//   - every slice reads, or fails with one line.
// The seeds in tests/fuzz/dicom_corpus were written by pydicom: classic
// slices in each byte order and VR form, deflated and RLE ones, enhanced
// files with one and two stacks, a Siemens mosaic with its CSA header, and
// a gzipped slice; and compressed frames, sound or whose own
// header disagrees with the data set (JPEG 2000 larger than the slice or
// lacking a tile, JPEG-LS claiming 65535 x 65535, a smaller JPEG, an RLE
// segment count of another sample width); and a deflated data set that
// holds a private element of 4 MiB of zeros, passed over as it inflates.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxl/import/source.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void mismatch(const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "vx_fuzz_dicom: %s\n%s\n", what.c_str(), detail.c_str());
    std::abort();
}

bool oneLineNamingAFile(const std::string& reason) {
    return !reason.empty() && reason[0] == '\'' && reason.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        char name[] = "/tmp/vx-fuzz-dicom-XXXXXX";
        const char* made = mkdtemp(name);
        if (made == nullptr)
            std::abort();
        return fs::path(made);
    }();
    {
        std::ofstream f(folder / "x", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string reason;
    std::unique_ptr<VxlSource> source = vxlOpenDicom(folder.string(), 0, 1, &reason);
    if (source == nullptr) {
        if (!oneLineNamingAFile(reason))
            mismatch("a refusal that is not one line naming a file", reason);
        return 0;
    }
    const VxlSourceInfo& info = source->info();
    double samples = 1;
    for (int a = 0; a < 3; ++a) {
        if (info.size[a] < 1 || !(info.spacing[a] > 0) || !std::isfinite(info.spacing[a]))
            mismatch("a size below 1 or a spacing that is not positive", std::to_string(a));
        const double* d = info.direction[a];
        if (std::fabs(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] - 1) > 1e-9)
            mismatch("a direction that is not a unit vector", std::to_string(a));
        samples *= static_cast<double>(info.size[a]);
    }
    const std::vector<double>& p = info.slicePositions;
    if (!p.empty() && static_cast<std::int64_t>(p.size()) != info.size[2])
        mismatch("slice positions not one per slice", std::to_string(p.size()));
    for (std::size_t m = 1; m < p.size(); ++m)
        if (!(p[m] > p[m - 1]))
            mismatch("slice positions that do not rise", std::to_string(m));
    // The slices, where they are few enough to hold one at a time cheaply.
    const double sliceBytes = static_cast<double>(info.size[0] * info.size[1] * vxlSampleBytes(info.type));
    if (sliceBytes > (1 << 24) || samples > (1 << 26))
        return 0;
    std::vector<unsigned char> slice(static_cast<std::size_t>(sliceBytes));
    for (std::int64_t k = 0; k < info.size[2]; ++k) {
        std::string why;
        if (!source->readSlice(k, slice.data(), &why)) {
            if (!oneLineNamingAFile(why))
                mismatch("a slice that fails without one line naming a file", why);
            break;
        }
    }
    return 0;
}
