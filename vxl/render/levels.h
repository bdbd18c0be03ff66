// The one byte a sample becomes in `vxl render` and `vxl view`: in a file of
// levels (no sample above 248) the sample itself; in any other, sample x 248
// / largest sample, rounded. Inline, so that the loops run wide.
#ifndef VXL_VXL_RENDER_LEVELS_H
#define VXL_VXL_RENDER_LEVELS_H

#include <cstddef>
#include <cstdint>

// The largest sample of a file of levels.
constexpr std::uint16_t VXL_LEVEL_TOP = 248;

// The bytes of `n` samples, as they are in a file of levels (a sample above
// 255 is cut at 255, a placeholder until the file is known to need scaling).
// Returns the largest of the samples: above 248, the file needs scaling.
inline std::uint16_t vxlLevelBytes(const std::uint16_t* s, std::size_t n, std::uint8_t* to) {
    std::uint16_t most = 0;
    for (std::size_t i = 0; i < n; ++i) {
        most = s[i] > most ? s[i] : most;
        to[i] = static_cast<std::uint8_t>(s[i] > 255 ? 255 : s[i]);
    }
    return most;
}

// The bytes of `n` samples of a file whose largest sample is `largest`,
// above 248.
inline void vxlScaledBytes(const std::uint16_t* s, std::size_t n, std::uint32_t largest, std::uint8_t* to) {
    for (std::size_t i = 0; i < n; ++i)
        to[i] = static_cast<std::uint8_t>((s[i] * std::uint32_t{VXL_LEVEL_TOP} + largest / 2) / largest);
}

#endif
