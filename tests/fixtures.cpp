/*
 * Derives test inputs and the results expected from them out of one deterministic sample function,
 * so nothing is stored and calls may come in any order. The slice writer stores those samples high
 * byte first, while the expected voxel file recomputes them, reduces them and stores them low byte
 * first. The three voxel file builders share one header encoder, so a change to it reaches all of
 * them.
 */
#include "tests/fixtures.h"

#include <filesystem>
#include <stdexcept>

#include "tests/cli_harness.h"

std::uint16_t vxTestSample(int slice, std::size_t p) {
    // Unsigned arithmetic wraps by definition, so the same slice and p give the same sample on
    // every platform.
    std::uint32_t h = static_cast<std::uint32_t>(slice) * 0x9E3779B1u ^
                      static_cast<std::uint32_t>(p) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<std::uint16_t>(h);
}

std::string vxTestSliceBytes(int slice) {
    std::string bytes(VX_TEST_SLICE_BYTES, '\0');
    for (std::size_t p = 0; p < VX_TEST_SLICE_BYTES / 2; ++p) {
        const std::uint16_t v = vxTestSample(slice, p);
        bytes[2 * p] = static_cast<char>(v >> 8);
        bytes[2 * p + 1] = static_cast<char>(v & 0xFF);
    }
    return bytes;
}

void vxWriteTestSlices(const std::string& dir, int count, const std::map<int, std::size_t>& resize) {
    std::filesystem::create_directories(dir);
    for (int i = 1; i <= count; ++i) {
        std::string bytes = vxTestSliceBytes(i);
        const auto r = resize.find(i);
        // Slices missing from the map keep their full 131072 bytes.
        if (r != resize.end())
            bytes.resize(r->second, '\xEE');
        vxWriteFile(dir + "/CThead." + std::to_string(i), bytes);
    }
}

std::string vxHeaderBytes(const std::int32_t fields[8]) {
    std::string s;
    // Shifting the unsigned value makes the bytes independent of the host's byte order: 256
    // becomes 00 01 00 00.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            s += static_cast<char>((static_cast<std::uint32_t>(fields[i]) >> (8 * b)) & 0xFF);
    return s;
}

void vxWriteSparseVolume(const std::string& path, std::int32_t rowLength, std::int32_t rows, std::int32_t slices) {
    // The product is 32-bit, so image plus 32 must stay within 2147483647.
    const std::int32_t image = rowLength * rows * slices * 2;
    const std::int32_t f[8] = {0x004C5856, 32 + image, 32, rowLength, rows, slices, 16, image};
    vxWriteFile(path, vxHeaderBytes(f));
    // Growing the file past its header makes the added bytes read as zero without writing them.
    std::filesystem::resize_file(path, 32 + static_cast<std::uintmax_t>(image));
}

std::string vxVolumeFile(int rowLength, int rows, int slices, const std::string& comment,
                         std::uint16_t (*sample)(int s, int r, int c)) {
    const std::int32_t image = rowLength * rows * slices * 2;
    const std::int32_t offset = 32 + static_cast<std::int32_t>(comment.size());
    const std::int32_t fields[8] = {0x004C5856, offset + image, offset, rowLength, rows, slices, 16, image};
    std::string file = vxHeaderBytes(fields) + comment;
    for (int s = 0; s < slices; ++s)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < rowLength; ++c) {
                const std::uint16_t v = sample(s, r, c);
                file += static_cast<char>(v & 0xFF);
                file += static_cast<char>(v >> 8);
            }
    return file;
}

std::string vxExpectedVoxelFile(const std::string& comment) {
    const std::int32_t length = static_cast<std::int32_t>(comment.size());
    const std::int32_t fields[8] = {0x004C5856, 29491232 + length, 32 + length, 256, 256, 225, 16, 29491200};
    std::string file;
    file.reserve(29491232 + comment.size());
    file += vxHeaderBytes(fields);
    file += comment;

    // Keeps bits 7 to 11 as a multiple of 8 from 0 to 248; higher bits drop out, so 3968 gives 248
    // but 4096 gives 0.
    auto reduce = [](std::uint32_t v) { return static_cast<std::uint16_t>(8 * ((v >> 7) & 31)); };
    for (int position = 0; position < 225; ++position) {
        for (std::size_t p = 0; p < 65536; ++p) {
            std::uint16_t v;
            if (position % 2 == 0) {
                v = reduce(vxTestSample(position / 2 + 1, p));
            } else {
                // Odd positions average two neighbours before reducing: position 1 uses slices 1
                // and 2, position 223 uses 112 and 113.
                const std::uint32_t below = vxTestSample(position / 2 + 1, p);
                const std::uint32_t above = vxTestSample(position / 2 + 2, p);
                v = reduce((below + above) / 2);
            }
            file += static_cast<char>(v & 0xFF);
            file += static_cast<char>(v >> 8);
        }
    }
    return file;
}

std::string vxMixedComment() {
    std::string s;
    for (int i = 0; i < 1000; ++i)
        s += static_cast<char>((i * 37 + 11) & 0xFF);
    // The explicit length 10 keeps the bytes after the embedded NUL.
    s.replace(0, 10, std::string("<p>\r\n\0\x1A\xFF\n\n", 10));
    return s;
}

long long vxFirstDifference(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long long>(i);
    // When one string is a prefix of the other, the shorter length is the offset: "ab" and "abc"
    // give 2.
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}
