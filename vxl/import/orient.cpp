#include "vxl/import/source.h"
