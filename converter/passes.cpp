/*
 * Two in-place sweeps over vxVolume: one fills the odd slice positions from their even neighbours,
 * the other cuts the samples to 32 levels.
 */
#include "converter.h"
#include "messages.h"

void vxInterpolateSlices() {
    // The last k is 111, so above ends at slice 224, the volume's last.
    for (std::size_t k = 0; k < static_cast<std::size_t>(VX_INPUT_SLICES - 1); ++k) {
        const std::uint16_t* below = vxVolume + (2 * k) * VX_SLICE_SAMPLES;
        std::uint16_t* middle = vxVolume + (2 * k + 1) * VX_SLICE_SAMPLES;
        const std::uint16_t* above = vxVolume + (2 * k + 2) * VX_SLICE_SAMPLES;
        for (std::size_t p = 0; p < VX_SLICE_SAMPLES; ++p) {
            // Summed in 32 bits so 65535 + 65535 cannot wrap; halving rounds down.
            const std::uint32_t sum = static_cast<std::uint32_t>(below[p]) + above[p];
            middle[p] = static_cast<std::uint16_t>(sum >> 1);
        }
    }
    std::fputs(VX_TEXT_INTERPOLATED, stdout);
    std::fflush(stdout);
}

// Must follow interpolation: averaging levels 0 and 8 would give 4, which is no level. Bits above
// 11 are dropped, so 4096 becomes 0.
void vxReduceIntensity() {
    // Keep bits 7..11 as bits 3..7: 32 levels 0, 8, ..., 248.
    for (std::size_t i = 0; i < VX_VOLUME_SAMPLES; ++i)
        vxVolume[i] = static_cast<std::uint16_t>((vxVolume[i] & 0x0F80u) >> 4);
    std::fputs(VX_TEXT_REDUCED, stdout);
    std::fflush(stdout);
}
