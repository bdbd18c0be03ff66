// The ray caster of `vxl render`: a volume of 8-bit samples held once in
// memory, a min/max per block of voxels to skip empty space, and rays in
// tiles shared across threads. Each pixel depends on its own ray alone, so
// the picture is the same, byte for byte, for any number of threads.
#ifndef VXL_VXL_RENDER_RAYCAST_H
#define VXL_VXL_RENDER_RAYCAST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "vxl/png.h"
#include "vxl/render/camera.h"
#include "vxl/render/transfer.h"
#include "vxl/workers.h"

// Memory for the samples: huge pages where the system has them, and left
// unset by resize(), since every sample is then read from the file at once.
struct VxlSampleAllocator {
    using value_type = std::uint8_t;
    template <typename U>
    struct rebind {
        using other = VxlSampleAllocator;
    };
    std::uint8_t* allocate(std::size_t n);
    void deallocate(std::uint8_t* p, std::size_t n);
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename V>
    void construct(U* p, V&& v) {
        ::new (static_cast<void*>(p)) U(std::forward<V>(v));
    }
    bool operator==(const VxlSampleAllocator&) const { return true; }
    bool operator!=(const VxlSampleAllocator&) const { return false; }
};

// Samples along x (columns), then y (rows), then z (slices).
struct VxlVolume8 {
    std::int64_t columns = 0, rows = 0, slices = 0;
    std::vector<std::uint8_t, VxlSampleAllocator> samples;
};

enum class VxlRenderMode { Surface, Volume, Mip };

struct VxlRenderSettings {
    VxlRenderMode mode = VxlRenderMode::Surface;
    double level = 0;                  // surface: the value the surface is drawn at
    const VxlTransfer* transfer = nullptr;  // volume
    unsigned threads = 1;
    VxlWorkers* workers = nullptr;  // threads kept for every phase; none: threads started for this one
    // False takes every sample, passing over no block: the same picture,
    // more slowly (for tests of the skipping).
    bool skipClear = true;
};

// Rays are shared among threads in tiles of this many pixels a side.
constexpr std::int64_t VXL_RENDER_TILE = 16;

// The picture of `volume` through `camera`: grey for surface and mip, RGB
// for volume. Samples are taken one voxel edge apart along each ray, values
// interpolated trilinearly.
VxlPicture vxlRender(const VxlVolume8& volume, const VxlCamera& camera, const VxlRenderSettings& settings);

// The same picture a band of `bandRows` rows at a time (the last band may
// be fewer), top first, so that only a band is ever held: band(pixels,
// first, count) takes rows first to first + count - 1, each camera.width
// pixels, and returns false to stop; that false is returned. No sample of
// `volume` is read once the last band is handed over: band() may free them.
bool vxlRenderBands(const VxlVolume8& volume, const VxlCamera& camera, const VxlRenderSettings& settings,
                    std::int64_t bandRows,
                    const std::function<bool(const std::uint8_t*, std::int64_t, std::int64_t)>& band);

#endif
