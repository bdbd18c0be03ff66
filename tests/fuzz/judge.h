// What a fuzz target knows of the voxel format, worked out here on its own
// from the raw bytes, to hold the library and the commands to: whether
// rules 1 to 6 hold and which breaks first, the shape, and what the samples
// hold.
#ifndef VXL_TESTS_FUZZ_JUDGE_H
#define VXL_TESTS_FUZZ_JUDGE_H

#include <cstddef>
#include <cstdint>

inline std::int64_t field(const std::uint8_t* data, int index) {
    const std::uint8_t* p = data + 4 * index;
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return u >= 0x80000000u ? static_cast<std::int64_t>(u) - (std::int64_t{1} << 32) : static_cast<std::int64_t>(u);
}

struct Expected {
    bool sound = false;
    int firstRule = 0;  // the first of rules 1 to 6 that breaks, 0 when none
    std::int64_t offset = 0, rowLength = 0, rows = 0, slices = 0;
    unsigned minSample = 65535, maxSample = 0;
    bool allLevels = true;
    std::uint32_t present = 0;  // bit k: level 8k occurs
    std::int64_t offLevel = 0, firstOffLevel = -1;
};

inline Expected judge(const std::uint8_t* data, std::size_t size) {
    Expected e;
    if (size < 32) {
        e.firstRule = 1;
        return e;
    }
    const std::int64_t type = field(data, 0), vxSize = field(data, 1), off = field(data, 2), lat = field(data, 3),
                       lon = field(data, 4), alt = field(data, 5), bits = field(data, 6), image = field(data, 7);
    // Each axis is below 2^31, so the product is checked by division, never wrapped.
    const bool axes = lat > 0 && lon > 0 && alt > 0;
    const bool product = axes && image >= 0 && image % 2 == 0 && image / 2 % lat == 0 &&
                         image / 2 / lat % lon == 0 && image / 2 / lat / lon == alt;
    // A non-positive axis makes the product fail too, but rule 5 comes first.
    const bool rules[6] = {true, type == 0x004C5856, vxSize == static_cast<std::int64_t>(size),
                           off >= 32 && off <= vxSize, bits == 16 && axes, product && off + image == vxSize};
    for (int r = 0; r < 6 && e.firstRule == 0; ++r)
        if (!rules[r])
            e.firstRule = r + 1;
    e.sound = e.firstRule == 0;
    if (!e.sound)
        return e;
    e.offset = off;
    e.rowLength = lat;
    e.rows = lon;
    e.slices = alt;
    for (std::int64_t at = off; at < vxSize; at += 2) {
        const unsigned v = data[at] | static_cast<unsigned>(data[at + 1]) << 8;
        e.minSample = v < e.minSample ? v : e.minSample;
        e.maxSample = v > e.maxSample ? v : e.maxSample;
        const bool level = v % 8 == 0 && v <= 248;
        e.allLevels = e.allLevels && level;
        if (level) {
            e.present |= 1u << (v / 8);
        } else {
            if (e.firstOffLevel < 0)
                e.firstOffLevel = (at - off) / 2;
            ++e.offLevel;
        }
    }
    return e;
}

#endif
