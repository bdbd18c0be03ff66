#include <cstdlib>
#include <limits>

#include "lib/file_error.h"
#include "lib/platform.h"
#include "lib/header.h"
#include "dumper.h"

namespace {

const char VX_RULE[] = "----------------------------------------\n";

// Decimal text of a 64-bit value, independent of the C runtime's support for
// 64-bit printf conversions.
void printInt64(std::FILE* stream, std::int64_t value) {
    char digits[24];
    int n = 0;
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                        : static_cast<std::uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        std::fputc('-', stream);
    while (n > 0)
        std::fputc(digits[--n], stream);
}

int fail(std::FILE* err, const char* path, const char* what) {
    vxPrintFileError(err, path, what);
    return 1;
}

}  // namespace

int vxDumpHeader(const unsigned char* buffer, std::int64_t size, std::FILE* out, std::FILE* err) {
    const VOXELHEADER h = vxDecodeHeader(buffer);

    std::fputs("\nfile size = ", err);
    printInt64(err, size);
    std::fputs("\n\n", err);
    std::fputs("typedef struct VOXELHEADER {\n", err);
    std::fprintf(err, "  int vxType;      // int  4byte  %4.4X\n", static_cast<unsigned>(h.vxType));
    std::fprintf(err, "  int vxSize;      // int  4byte  %d\n", static_cast<int>(h.vxSize));
    std::fprintf(err, "  int vxOffByte;   // int  4byte  %d\n", static_cast<int>(h.vxOffByte));
    std::fprintf(err, "  int vxLatitude;  // int  4byte  %d\n", static_cast<int>(h.vxLatitude));
    std::fprintf(err, "  int vxLongitude; // int  4byte  %d\n", static_cast<int>(h.vxLongitude));
    std::fprintf(err, "  int vxAltitude;  // int  4byte  %d\n", static_cast<int>(h.vxAltitude));
    std::fprintf(err, "  int vxBitCount;  // int  4byte  %d\n", static_cast<int>(h.vxBitCount));
    std::fprintf(err, "  int vxSizeImage; // int  4byte  %d\n", static_cast<int>(h.vxSizeImage));
    std::fputs("} VOXELHEADER ;\n", err);
    std::fputs("\n", err);
    std::fputs(VX_RULE, err);

    // The comment ends at vxOffByte but never past the file's last byte.
    const std::int64_t begin = static_cast<std::int64_t>(VOXELHEADER_SIZE);
    const std::int64_t end = h.vxOffByte < size ? static_cast<std::int64_t>(h.vxOffByte) : size;
    if (end > begin) {
        // Both streams may be one console: what is written must show in order.
        std::fflush(err);
        const std::size_t length = static_cast<std::size_t>(end - begin);
        // The comment is the one thing this tool delivers: a cut-off copy
        // (full disk, closed stream, broken pipe) is a failure, not a success.
        const bool written = std::fwrite(buffer + begin, 1, length, out) == length;
        if (std::fflush(out) != 0 || !written) {
            vxPrintFileError(err, "stdout", VX_WRITE_ERROR);
            return 1;
        }
    }

    std::fputs(VX_RULE, err);
    std::fputs("\n", err);
    // A report that did not arrive whole is a failure too, though there is
    // nowhere left to say so.
    if (std::fflush(err) != 0 || std::ferror(err))
        return 1;
    return 0;
}

int vxDumpFile(const char* path, std::FILE* out, std::FILE* err) {
    // A FIFO would hold the dump forever and a device would give endless
    // bytes: only a regular file is read. A folder keeps the error it always
    // had where it opens (it has no size).
    bool notRegular = false;
    std::FILE* in = vxOpenRegularForReading(path, &notRegular);
    if (in == nullptr)
        return fail(err, path, notRegular && vxFolderOpensForReading(path) ? VX_STAT_ERROR : VX_OPEN_ERROR);

    std::int64_t size = 0;
    if (!vxFileSize(in, &size)) {
        std::fclose(in);
        return fail(err, path, VX_STAT_ERROR);
    }

    // The whole file is held in one allocation of its own size; one that this
    // process cannot address cannot be allocated.
    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max() ||
        static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        std::fclose(in);
        std::fputs("malloc error.\n", err);
        return 1;
    }
    const std::size_t length = static_cast<std::size_t>(size);
    unsigned char* buffer = static_cast<unsigned char*>(vxAllocateLarge(length));
    if (buffer == nullptr) {
        std::fclose(in);
        std::fputs("malloc error.\n", err);
        return 1;
    }
    // Unbuffered: the whole file arrives in one read, straight into the buffer.
    std::setvbuf(in, nullptr, _IONBF, 0);

    // An empty block counts as incomplete, and a file shorter than the header
    // has no header to show.
    const std::size_t got = length > 0 ? std::fread(buffer, 1, length, in) : 0;
    if (length == 0 || got != length || length < VOXELHEADER_SIZE) {
        std::fclose(in);
        std::free(buffer);
        return fail(err, path, VX_READ_ERROR);
    }
    std::fclose(in);

    const int status = vxDumpHeader(buffer, size, out, err);
    std::free(buffer);
    return status;
}

int vxRunDumper(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s input_voxel_file\n",
                     argc > 0 && argv[0] != nullptr ? argv[0] : "vxldump");
        return 1;
    }
    // The comment's bytes (CR, LF, 0x1A, NUL, ...) must reach standard output unchanged.
    vxSetBinaryMode(stdout);
    return vxDumpFile(argv[1], stdout, stderr);
}
