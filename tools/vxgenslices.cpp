// vxgenslices DIR: writes the synthetic head phantom as CThead.1 .. CThead.113
// into the existing directory DIR.
#include <cstdio>
#include <string>

#include "phantom.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output_dir\n", argc > 0 ? argv[0] : "vxgenslices");
        return 1;
    }
    std::string error;
    if (!vxWritePhantom(argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
