#include <cstdio>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "vxl/output.h"
#include "vxl/vxl.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // A standard stream the caller closed would be the number the next file
    // opened gets, and the report would be written into an output. Each
    // closed one is held by /dev/null, read-only, so that writing to it
    // still fails and is told.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDONLY) != fd)
            return VXL_EXIT_TROUBLE;
#endif
    vxlGuardOutputs();
    return vxlRun(argc, argv, stdout, stderr);
}
