// The orthographic camera of `vxl render`, in voxel index coordinates: x the
// column (toward the patient's left), y the row (toward the back, row 0 the
// front), z the slice (toward the feet, slice 0 the top of the head). Voxels
// are cubes, so one unit is one voxel edge on every axis.
#ifndef VXL_VXL_RENDER_CAMERA_H
#define VXL_VXL_RENDER_CAMERA_H

#include <cstdint>

struct VxlVec3 {
    double x, y, z;
};

struct VxlCamera {
    VxlVec3 direction;  // along the rays, unit length
    VxlVec3 right;      // the picture's rightward axis, unit length
    VxlVec3 up;         // the picture's upward axis, unit length
    VxlVec3 centre;     // the volume's centre, seen at the picture's centre
    double pixel;       // voxel edges per pixel
    std::int64_t width, height;

    // Where the ray of pixel (column i, row j) crosses the plane through the
    // centre facing the camera.
    VxlVec3 rayOrigin(std::int64_t i, std::int64_t j) const;
};

// The camera looking at the centre of a volume of columns x rows x slices
// samples. At azimuth 0 and elevation 0 it looks at the face, along
// increasing rows, with slice 0 up and increasing columns to the right.
// Azimuth (degrees) turns it about the vertical axis toward the patient's
// left (at 90 it looks at the left side, the face on the picture's left);
// elevation tilts it toward the top (at 90 it looks down on the top of the
// head, the face at the bottom). The picture's scale frames the whole
// bounding box of the voxels at any angle.
VxlCamera vxlMakeCamera(std::int64_t columns, std::int64_t rows, std::int64_t slices, double azimuth,
                        double elevation, std::int64_t width, std::int64_t height);

#endif
