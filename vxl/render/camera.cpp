#include "vxl/render/camera.h"

#include <algorithm>
#include <cmath>

namespace {

double dot(const VxlVec3& a, const VxlVec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

double radians(double degrees) { return degrees * 3.14159265358979323846 / 180.0; }

// cos and sin of an angle in degrees, exact at the multiples of 90 so that
// the square views look along the axes exactly.
void cosSin(double degrees, double* c, double* s) {
    const double turn = std::fmod(degrees, 360.0);
    const double quarter = turn / 90.0;
    if (quarter == std::floor(quarter)) {
        static const double cs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        const int q = ((static_cast<int>(quarter) % 4) + 4) % 4;
        *c = cs[q][0];
        *s = cs[q][1];
        return;
    }
    *c = std::cos(radians(turn));
    *s = std::sin(radians(turn));
}

}  // namespace

VxlVec3 VxlCamera::rayOrigin(std::int64_t i, std::int64_t j) const {
    const double u = (static_cast<double>(i) + 0.5 - static_cast<double>(width) / 2) * pixel;
    const double v = (static_cast<double>(height) / 2 - (static_cast<double>(j) + 0.5)) * pixel;
    return {centre.x + u * right.x + v * up.x, centre.y + u * right.y + v * up.y, centre.z + u * right.z + v * up.z};
}

VxlCamera vxlMakeCamera(std::int64_t columns, std::int64_t rows, std::int64_t slices, double azimuth,
                        double elevation, std::int64_t width, std::int64_t height) {
    double ca, sa, ce, se;
    cosSin(azimuth, &ca, &sa);
    cosSin(elevation, &ce, &se);
    // Level view: along increasing rows at azimuth 0, turning toward -x.
    const VxlVec3 level = {-sa, ca, 0};
    VxlCamera c{};
    c.direction = {ce * level.x, ce * level.y, se};
    c.up = {se * level.x, se * level.y, -ce};
    c.right = {ca, sa, 0};
    c.centre = {(static_cast<double>(columns) - 1) / 2, (static_cast<double>(rows) - 1) / 2,
                (static_cast<double>(slices) - 1) / 2};
    c.width = width;
    c.height = height;

    // Each voxel fills a unit cube around its sample: the box reaches half a
    // voxel beyond the outer samples.
    const double half[3] = {static_cast<double>(columns) / 2, static_cast<double>(rows) / 2,
                            static_cast<double>(slices) / 2};
    double across = 0, along = 0;
    for (int corner = 0; corner < 8; ++corner) {
        const VxlVec3 d = {corner & 1 ? half[0] : -half[0], corner & 2 ? half[1] : -half[1],
                           corner & 4 ? half[2] : -half[2]};
        across = std::max(across, std::fabs(dot(d, c.right)));
        along = std::max(along, std::fabs(dot(d, c.up)));
    }
    c.pixel = std::max(2 * across / static_cast<double>(width), 2 * along / static_cast<double>(height));
    return c;
}
