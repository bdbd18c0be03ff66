#include <cstdio>

#include "vxl/vxl.h"

int main(int argc, char** argv) { return vxlRun(argc, argv, stdout, stderr); }
