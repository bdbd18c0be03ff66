/*
 * Turns the text of command-line options into the fields of a VxlScene. A caller asks
 * vxlIsSceneOption about a name first, then hands name and value to vxlSetSceneOption, which
 * writes a field only once its value has passed.
 */
#include "vxl/render/scene.h"

#include <cmath>
#include <cstdlib>

bool vxlParseNumber(const std::string& t, double* value) {
    char* end = nullptr;
    *value = std::strtod(t.c_str(), &end);
    // strtod on empty text stops at once on the terminator, so emptiness needs its own test;
    // "1e999" overflows to infinity and is refused.
    return !t.empty() && *end == '\0' && std::isfinite(*value);
}

bool vxlIsSceneOption(const std::string& name) {
    return name == "--mode" || name == "--level" || name == "--tf" || name == "--azimuth" || name == "--elevation";
}

bool vxlSetSceneOption(const std::string& name, const std::string& v, VxlScene* scene, std::string* what) {
    double number = 0;
    if (name == "--mode") {
        if (v == "surface")
            scene->mode = VxlRenderMode::Surface;
        else if (v == "volume")
            scene->mode = VxlRenderMode::Volume;
        else if (v == "mip")
            scene->mode = VxlRenderMode::Mip;
        else
            return *what = "mode '" + v + "' is not surface, volume or mip", false;
    } else if (name == "--level") {
        if (!vxlParseNumber(v, &number) || number < 0 || number > 248)
            return *what = "level '" + v + "' is not a number from 0 to 248", false;
        scene->level = number;
    } else if (name == "--tf") {
        if (v.empty())
            return *what = "--tf needs a file name", false;
        scene->transferPath = v;
    } else {
        // Any name not matched above lands here, hence the check by vxlIsSceneOption beforehand.
        // Angles have no range: 400 is taken.
        if (!vxlParseNumber(v, &number))
            return *what = name.substr(2) + " '" + v + "' is not a number of degrees", false;
        (name == "--azimuth" ? scene->azimuth : scene->elevation) = number;
    }
    return true;
}
