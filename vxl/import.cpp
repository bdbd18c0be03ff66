// vxl import SOURCE [OUTPUT] [options]
#include "vxl/vxl.h"

int vxlImportMain(const VxlContext& c) { return vxlUsageError(c.err, "import", "not built yet"); }
