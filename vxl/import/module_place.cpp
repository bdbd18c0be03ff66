// The one place vxl looks for its DICOM and NIfTI module (libraries.h). This
// file is compiled twice: with VXL_IMPORT_MODULE_FOLDER for the build tree's
// programs, which look only in the folder this build makes the module in,
// and with VXL_IMPORT_MODULE_FROM_PROGRAM for the installed vxl, which looks
// only in its own library folder, found from the folder it runs from.
#include "vxl/import/libraries.h"

#if defined(VXL_IMPORT_MODULE_FOLDER)
const VxlModulePlace vxlImportModulePlace = {VXL_IMPORT_MODULE_FOLDER, false};
#else
const VxlModulePlace vxlImportModulePlace = {VXL_IMPORT_MODULE_FROM_PROGRAM, true};
#endif
