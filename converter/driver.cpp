#include <csignal>
#include <cstdlib>
#include <string>

#include "lib/file_error.h"
#include "lib/platform.h"
#include "lib/write.h"
#include "converter.h"
#include "messages.h"

// Program storage, not heap: the volume is created zero-filled before any
// phase runs and never moves or grows.
std::uint16_t vxVolume[VX_VOLUME_SAMPLES];
VOXELHEADER vxHeader = vxConverterHeader();

static_assert(sizeof(vxVolume) == static_cast<std::size_t>(VX_SIZE_IMAGE),
              "the sample block is the whole volume");

namespace {

// The output being written, so that a failure in any step drops it: what
// was at the output path before stays as it was.
VxlOutputFile* vxOutput = nullptr;

}  // namespace

void vxFail(const char* path, const char* what) {
    if (vxOutput != nullptr)
        vxOutput->discard();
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

    // Written beside the output and put in place only when whole: a failed
    // write leaves the old file, a link at the path is replaced rather than
    // written through, and a folder, FIFO or device is refused at once.
    VxlOutputFile output;
    std::string reason;
    if (!output.open(path, &reason))
        vxFail(path, VX_OPEN_ERROR);
    vxOutput = &output;
    std::FILE* out = output.stream();
    // Unbuffered: the header, each comment block and the sample block each go
    // to the system in one write, with no copy through a stream buffer.
    std::setvbuf(out, nullptr, _IONBF, 0);

    unsigned char header[VOXELHEADER_SIZE];
    vxEncodeHeader(vxHeader, header);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header)
        vxFail(path, VX_WRITE_ERROR);

    if (vxCommentLength > 0)
        vxCopyComment(out, path);

    volumeToLittleEndian();
    const std::size_t imageBytes = static_cast<std::size_t>(vxHeader.vxSizeImage);
    if (std::fwrite(vxVolume, 1, imageBytes, out) != imageBytes)
        vxFail(path, VX_WRITE_ERROR);

    // A file that did not reach the system in whole is a failed write, not a
    // success, down to the last close and the rename.
    if (!output.commit(&reason))
        vxFail(path, VX_WRITE_ERROR);
    vxOutput = nullptr;
}

int vxRunConverter(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        printUsage(argc > 0 && argv[0] != nullptr ? argv[0] : "vxlconv");
        return 1;
    }
    const char* outPath = argc == 3 ? argv[2] : VX_DEFAULT_OUTPUT;
#if defined(SIGXFSZ)
    // Past a file size limit the write must fail and say so, rather than the
    // signal ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif

    vxAdviseHugePages(vxVolume, sizeof vxVolume);

    // One look at the output before the slices are read; it is opened last.
    vxLoadSlices(argv[1], vxIdentifyPath(outPath));
    vxInterpolateSlices();
    vxReduceIntensity();
    vxProbeComment();
    vxWriteVoxelFile(outPath);
    return 0;
}
