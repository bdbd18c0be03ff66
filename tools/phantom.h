// A deterministic synthetic head in the CThead slice format: 113 files
// CThead.1 .. CThead.113, each 256 x 256 big-endian 16-bit samples with
// CT-like values (air near 0, soft tissue about 1000-1200, a bright skull
// shell up to about 3300, ventricles and a few dense spots inside).
#ifndef VXL_TOOLS_PHANTOM_H
#define VXL_TOOLS_PHANTOM_H

#include <cstdint>
#include <string>

constexpr int VX_PHANTOM_SLICES = 113;
constexpr int VX_PHANTOM_SIZE = 256;

// The sample at slice 1..113, row 0..255, column 0..255.
std::uint16_t vxPhantomSample(int slice, int row, int col);

// Writes the 113 slice files into the existing directory `dir`.
// Returns false and sets `error` to a one-line reason on failure.
bool vxWritePhantom(const std::string& dir, std::string* error);

#endif
