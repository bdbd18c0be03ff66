// The I/O floor of a conversion: read the 113 slice files into one buffer,
// one read each straight into place, and write as many bytes as a voxel file
// without comment holds (29491232: the slices, then all but the last once
// more, behind 32 header bytes). Nothing else; its buffer gets the same
// huge pages as the converter's volume.
// Usage: vx_iofloor SLICE_DIR OUTPUT
#include <cstdio>
#include <string>

#include "lib/platform.h"

namespace {
constexpr std::size_t SLICE = 256 * 256 * 2;
unsigned char slices[113 * SLICE];
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s slice_dir output\n", argv[0]);
        return 1;
    }
    vxAdviseHugePages(slices, sizeof slices);  // as the converter does for its volume
    for (int i = 1; i <= 113; ++i) {
        const std::string path = std::string(argv[1]) + "/CThead." + std::to_string(i);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr)
            return 1;
        std::setvbuf(in, nullptr, _IONBF, 0);
        const bool ok = std::fread(slices + (i - 1) * SLICE, 1, SLICE, in) == SLICE;
        std::fclose(in);
        if (!ok)
            return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr)
        return 1;
    std::setvbuf(out, nullptr, _IONBF, 0);
    const bool ok = std::fwrite(slices, 1, 32, out) == 32 &&
                    std::fwrite(slices, 1, sizeof slices, out) == sizeof slices &&
                    std::fwrite(slices, 1, 112 * SLICE, out) == 112 * SLICE;
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
