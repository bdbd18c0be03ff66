#include "phantom.h"

#include <cstdio>
#include <vector>

// Integer arithmetic only: floating point rounds differently on x87 (the
// 32-bit Windows build) and SSE, which moved samples on the ellipsoids' edges.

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

// An axis-aligned ellipsoid with integer centre and radii.
struct Ellipsoid {
    std::int64_t cx, cy, cz, rx, ry, rz;

    // (dx/rx)^2 + (dy/ry)^2 + (dz/rz)^2 < 1, multiplied through by
    // (rx ry rz)^2 so that it stays exact: every term is below 2^42.
    bool contains(std::int64_t x, std::int64_t y, std::int64_t z) const {
        const std::int64_t a = (x - cx) * ry * rz, b = (y - cy) * rx * rz, c = (z - cz) * rx * ry;
        const std::int64_t whole = rx * ry * rz;
        return a * a + b * b + c * c < whole * whole;
    }
};

constexpr Ellipsoid HEAD{128, 124, 112, 96, 112, 118};
constexpr Ellipsoid SKULL_INSIDE{128, 124, 112, 84, 100, 106};
constexpr Ellipsoid BRAIN{128, 124, 112, 78, 94, 100};
constexpr Ellipsoid VENTRICLES[] = {{110, 120, 120, 10, 30, 24}, {146, 120, 120, 10, 30, 24}};
constexpr Ellipsoid DENSE_SPOTS[] = {{128, 170, 90, 5, 5, 5}, {90, 80, 150, 4, 4, 4}};

}  // namespace

std::uint16_t vxPhantomSample(int slice, int row, int col) {
    const std::int64_t x = col, y = row;
    const std::int64_t z = (slice - 1) * 2;  // slices are twice as far apart as samples
    if (!HEAD.contains(x, y, z))
        return static_cast<std::uint16_t>(noise(slice, row, col, 24));  // air

    // Skull: a shell between two nested ellipsoids.
    if (!SKULL_INSIDE.contains(x, y, z))
        return static_cast<std::uint16_t>(2500 + noise(slice, row, col, 800));
    if (!BRAIN.contains(x, y, z))
        return static_cast<std::uint16_t>(1000 + noise(slice, row, col, 60));  // soft tissue

    // Two ventricles (fluid, slightly darker) and a few dense calcifications.
    for (const Ellipsoid& e : VENTRICLES)
        if (e.contains(x, y, z))
            return static_cast<std::uint16_t>(1010 + noise(slice, row, col, 20));
    for (const Ellipsoid& e : DENSE_SPOTS)
        if (e.contains(x, y, z))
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
            *error = "'" + path + "': cannot create";
            return false;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !written) {
            *error = "'" + path + "': cannot write";
            return false;
        }
    }
    return true;
}
