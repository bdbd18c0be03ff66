#include <cstdlib>

#include "lib/file_error.h"
#include "lib/platform.h"
#include "converter.h"
#include "messages.h"

// Program storage, not heap: the volume is created zero-filled before any
// phase runs and never moves or grows.
std::uint16_t vxVolume[VX_VOLUME_SAMPLES];
VOXELHEADER vxHeader = vxConverterHeader();

static_assert(sizeof(vxVolume) == static_cast<std::size_t>(VX_SIZE_IMAGE),
              "the sample block is the whole volume");

void vxFail(const char* path, const char* what) {
    vxPrintFileError(stderr, path, what);
    std::exit(1);
}

namespace {

void printUsage(const char* program) {
    std::fprintf(stderr, VX_USAGE_LINE, program);
    std::fputs(VX_USAGE_DOWNLOAD, stderr);
    std::fprintf(stderr, "\t%s\n", VX_ARCHIVE_URL);
    std::fputs(VX_USAGE_UNPACK, stderr);
    std::fprintf(stderr, VX_USAGE_EXAMPLE, program);
    std::fflush(stderr);
}

// The file stores samples little-endian; the volume holds them in host order.
void volumeToLittleEndian() {
    if constexpr (!VX_HOST_LITTLE_ENDIAN) {
        for (std::size_t i = 0; i < VX_VOLUME_SAMPLES; ++i)
            vxVolume[i] = vxSwapBytes16(vxVolume[i]);
    }
}

}  // namespace

void vxWriteVoxelFile(const char* path) {
    // Opening the comment itself for writing would truncate it before its
    // bytes are copied: the user's text would be lost and the header embedded
    // in its place.
    if (vxCommentFile != nullptr && vxIsSameFile(path, vxCommentFile))
        vxFail(VX_COMMENT_FILE, VX_IS_OUTPUT);

    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr)
        vxFail(path, VX_OPEN_ERROR);
    // Unbuffered: the header, each comment block and the sample block each go
    // to the system in one write, with no copy through a stream buffer.
    std::setvbuf(out, nullptr, _IONBF, 0);

    unsigned char header[VOXELHEADER_SIZE];
    vxEncodeHeader(vxHeader, header);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) {
        std::fclose(out);
        vxFail(path, VX_WRITE_ERROR);
    }

    if (vxCommentLength > 0)
        vxCopyComment(out, path);

    volumeToLittleEndian();
    const std::size_t imageBytes = static_cast<std::size_t>(vxHeader.vxSizeImage);
    if (std::fwrite(vxVolume, 1, imageBytes, out) != imageBytes) {
        std::fclose(out);
        vxFail(path, VX_WRITE_ERROR);
    }

    // A file that did not reach the system in whole is a failed write, not a
    // success, down to the last close.
    if (std::fclose(out) != 0)
        vxFail(path, VX_WRITE_ERROR);
}

int vxRunConverter(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        printUsage(argc > 0 && argv[0] != nullptr ? argv[0] : "vxlconv");
        return 1;
    }
    const char* outPath = argc == 3 ? argv[2] : VX_DEFAULT_OUTPUT;

    vxAdviseHugePages(vxVolume, sizeof vxVolume);

    // One look at the output before the slices are read; it is opened last.
    vxLoadSlices(argv[1], vxIdentifyPath(outPath));
    vxInterpolateSlices();
    vxReduceIntensity();
    vxProbeComment();
    vxWriteVoxelFile(outPath);
    return 0;
}
