// The library's two passes over a whole file, as a program that links
// libvxlfile calls them, through vxlfile.h alone (C as much as C++):
//   vx_libread read FILE     every sample into one buffer, one vxlfile_read
//   vx_libread levels FILE   vxlfile_check_levels, in its bounded memory
// Prints one number from what it got, so that the work is seen to be done.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vxlfile.h"

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "levels") != 0)) {
        fprintf(stderr, "usage: %s read|levels FILE\n", argv[0]);
        return 2;
    }
    vxlfile* file = NULL;
    int code = vxlfile_open(argv[2], &file);
    if (code != VXLFILE_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], vxlfile_strerror(code));
        return 1;
    }
    vxlfile_header h;
    vxlfile_get_header(file, &h);
    if (strcmp(argv[1], "read") == 0) {
        const size_t count = (size_t)h.vxLatitude * (size_t)h.vxLongitude * (size_t)h.vxAltitude;
        uint16_t* samples = (uint16_t*)malloc(count * sizeof *samples);
        if (samples == NULL) {
            fprintf(stderr, "%s: no memory for %zu samples\n", argv[2], count);
            return 1;
        }
        code = vxlfile_read(file, 0, h.vxAltitude, samples);
        if (code == VXLFILE_OK)
            printf("middle sample %u\n", (unsigned)samples[count / 2]);
        free(samples);
    } else {
        vxlfile_levels levels;
        code = vxlfile_check_levels(file, &levels);
        if (code == VXLFILE_OK || code == VXLFILE_ELEVELS) {
            printf("samples %u..%u, %lld not levels\n", (unsigned)levels.min, (unsigned)levels.max,
                   (long long)levels.off_level);
            code = VXLFILE_OK;
        }
    }
    vxlfile_close(file);
    if (code != VXLFILE_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], vxlfile_strerror(code));
        return 1;
    }
    return 0;
}
