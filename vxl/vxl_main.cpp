#include <cstdio>

#include "vxl/output.h"
#include "vxl/vxl.h"

int main(int argc, char** argv) {
    vxlGuardOutputs();
    return vxlRun(argc, argv, stdout, stderr);
}
