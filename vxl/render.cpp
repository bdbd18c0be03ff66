// vxl render FILE [OUTPUT.png] [options]
#include "vxl/vxl.h"

int vxlRenderMain(const VxlContext& c) { return vxlUsageError(c.err, "render", "not built yet"); }
