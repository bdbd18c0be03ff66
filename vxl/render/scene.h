// What render and view both let the command line choose of a scene: the
// mode, the surface's level, the transfer function's file and the camera's
// angles, with one parser of those options for both commands.
#ifndef VXL_VXL_RENDER_SCENE_H
#define VXL_VXL_RENDER_SCENE_H

#include <string>

#include "vxl/render/raycast.h"

// The defaults: a three-quarter view from the front, a little from above, of
// bone on the converted CThead.
constexpr double VXL_RENDER_LEVEL = 100;
constexpr double VXL_RENDER_AZIMUTH = 30;
constexpr double VXL_RENDER_ELEVATION = 20;

struct VxlScene {
    VxlRenderMode mode = VxlRenderMode::Surface;
    double level = VXL_RENDER_LEVEL;
    std::string transferPath;  // empty: the default transfer function
    double azimuth = VXL_RENDER_AZIMUTH, elevation = VXL_RENDER_ELEVATION;
};

// Whether `name` is one of the scene's options: --mode, --level, --tf,
// --azimuth, --elevation (each takes a value).
bool vxlIsSceneOption(const std::string& name);

// Sets the option `name` of `scene` from `value`. False, with what is wrong
// in the words of a usage error ("mode 'x' is not surface, volume or mip"),
// when the value is not one the option takes.
bool vxlSetSceneOption(const std::string& name, const std::string& value, VxlScene* scene, std::string* what);

// A finite decimal number, the whole of `text`.
bool vxlParseNumber(const std::string& text, double* value);

#endif
