#include "phantom.h"

#include <cstdio>
#include <vector>

namespace {

// Small deterministic noise in [0, range).
std::uint32_t noise(int slice, int row, int col, std::uint32_t range) {
    std::uint32_t h = static_cast<std::uint32_t>(slice) * 73856093u ^
                      static_cast<std::uint32_t>(row) * 19349663u ^
                      static_cast<std::uint32_t>(col) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h % range;
}

// Squared normalised distance from an ellipsoid's centre: < 1 inside.
double ellipsoid(double x, double y, double z, double cx, double cy, double cz,
                 double rx, double ry, double rz) {
    const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

std::uint16_t vxPhantomSample(int slice, int row, int col) {
    const double x = col, y = row;
    const double z = (slice - 1) * 2.0;  // slices are twice as far apart as samples
    const double head = ellipsoid(x, y, z, 128, 124, 112, 96, 112, 118);
    if (head >= 1.0)
        return static_cast<std::uint16_t>(noise(slice, row, col, 24));  // air

    // Skull: a shell between two nested ellipsoids.
    const double inner = ellipsoid(x, y, z, 128, 124, 112, 84, 100, 106);
    if (inner >= 1.0)
        return static_cast<std::uint16_t>(2500 + noise(slice, row, col, 800));
    const double brain = ellipsoid(x, y, z, 128, 124, 112, 78, 94, 100);
    if (brain >= 1.0)
        return static_cast<std::uint16_t>(1000 + noise(slice, row, col, 60));  // soft tissue

    // Two ventricles (fluid, slightly darker) and a few dense calcifications.
    if (ellipsoid(x, y, z, 110, 120, 120, 10, 30, 24) < 1.0 ||
        ellipsoid(x, y, z, 146, 120, 120, 10, 30, 24) < 1.0)
        return static_cast<std::uint16_t>(1010 + noise(slice, row, col, 20));
    if (ellipsoid(x, y, z, 128, 170, 90, 5, 5, 5) < 1.0 ||
        ellipsoid(x, y, z, 90, 80, 150, 4, 4, 4) < 1.0)
        return static_cast<std::uint16_t>(2000 + noise(slice, row, col, 200));
    return static_cast<std::uint16_t>(1080 + noise(slice, row, col, 80));  // brain
}

bool vxWritePhantom(const std::string& dir, std::string* error) {
    std::vector<unsigned char> bytes(VX_PHANTOM_SIZE * VX_PHANTOM_SIZE * 2);
    for (int slice = 1; slice <= VX_PHANTOM_SLICES; ++slice) {
        std::size_t at = 0;
        for (int row = 0; row < VX_PHANTOM_SIZE; ++row) {
            for (int col = 0; col < VX_PHANTOM_SIZE; ++col) {
                const std::uint16_t v = vxPhantomSample(slice, row, col);
                bytes[at++] = static_cast<unsigned char>(v >> 8);  // most significant first
                bytes[at++] = static_cast<unsigned char>(v);
            }
        }
        const std::string path = dir + "/CThead." + std::to_string(slice);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            *error = "cannot create '" + path + "'";
            return false;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !written) {
            *error = "cannot write '" + path + "'";
            return false;
        }
    }
    return true;
}
