#include "lib/file_error.h"
#include "lib/platform.h"
#include "converter.h"
#include "messages.h"

std::string vxSlicePath(const char* dir, int number) {
    std::string path(dir);
    path += VX_PATH_SEPARATOR;
    path += "CThead.";
    path += std::to_string(number);
    return path;
}

void vxSwapSliceFromBigEndian(std::uint16_t* slice) {
    if constexpr (VX_HOST_LITTLE_ENDIAN) {
        for (std::size_t i = 0; i < VX_SLICE_SAMPLES; ++i)
            slice[i] = vxSwapBytes16(slice[i]);
    } else {
        (void)slice;  // big-endian file order is already host order
    }
}

void vxLoadSlices(const char* dir, const VxFileId& output) {
    for (int i = 1; i <= VX_INPUT_SLICES; ++i) {
        const std::string path = vxSlicePath(dir, i);
        // The carriage return lets each progress line overwrite the last.
        std::fputc('\'', stdout);
        std::fputs(path.c_str(), stdout);
        std::fputs("'\r", stdout);
        std::fflush(stdout);

        // Never a wait on a FIFO nor samples from a device: only a regular
        // file holds a slice. A folder keeps the error it always had where it
        // opens (its read fails).
        bool notRegular = false;
        std::FILE* in = vxOpenRegularForReading(path.c_str(), &notRegular);
        if (in == nullptr)
            vxFail(path.c_str(),
                   notRegular && vxFolderOpensForReading(path.c_str()) ? VX_READ_ERROR : VX_OPEN_ERROR);
        // Held against the slice as opened, so any spelling or link of it counts.
        if (output.known && vxIdentifyOpen(in) == output) {
            std::fclose(in);
            vxFail(path.c_str(), VX_IS_OUTPUT);
        }
        // Unbuffered: the one read lands straight in the volume, and nothing
        // past the first 131072 bytes of a longer file is touched.
        std::setvbuf(in, nullptr, _IONBF, 0);

        std::uint16_t* slice = vxVolume + static_cast<std::size_t>(2 * (i - 1)) * VX_SLICE_SAMPLES;
        if (std::fread(slice, 1, VX_SLICE_BYTES, in) != VX_SLICE_BYTES) {
            std::fclose(in);
            vxFail(path.c_str(), VX_READ_ERROR);
        }
        std::fclose(in);
        vxSwapSliceFromBigEndian(slice);
    }
    std::fputs(VX_TEXT_LOADED, stdout);
    std::fflush(stdout);
}
