// The library's two passes over a whole file, as a program that links
// libvxlfile calls them, through vxlfile.h alone (C as much as C++):
//   vx_libread read FILE     every sample into one buffer, one vxlfile_read
//   vx_libread stream FILE   every sample through one buffer of about 1 MiB,
//                            a run of slices a call, as dd bs=1M moves a file
//   vx_libread levels FILE   vxlfile_check_levels, in its bounded memory
// Prints one number from what it got, so that the work is seen to be done.
//
// The read's buffer is the caller's, and on Linux this one asks for huge
// pages, as the converter does for its volume and vx_iofloor for its
// buffer: in 4 KiB pages, the system's faulting in 28 MiB of fresh memory
// costs several times the read itself on a virtual machine, whoever reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "vxlfile.h"

static void* sampleBuffer(size_t bytes) {
#if defined(__linux__)
    const size_t huge = (size_t)2 << 20;
    void* buffer = NULL;
    const size_t whole = (bytes + huge - 1) / huge * huge;
    if (posix_memalign(&buffer, huge, whole) != 0)
        return NULL;
    madvise(buffer, whole, MADV_HUGEPAGE);  // advice only: no huge pages, no harm
    return buffer;
#else
    return malloc(bytes);
#endif
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "stream") != 0 &&
                      strcmp(argv[1], "levels") != 0)) {
        fprintf(stderr, "usage: %s read|stream|levels FILE\n", argv[0]);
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
        uint16_t* samples = (uint16_t*)sampleBuffer(count * sizeof *samples);
        if (samples == NULL) {
            fprintf(stderr, "%s: no memory for %zu samples\n", argv[2], count);
            return 1;
        }
        code = vxlfile_read(file, 0, h.vxAltitude, samples);
        if (code == VXLFILE_OK)
            printf("middle sample %u\n", (unsigned)samples[count / 2]);
        free(samples);
    } else if (strcmp(argv[1], "stream") == 0) {
        const size_t perSlice = (size_t)h.vxLatitude * (size_t)h.vxLongitude;
        int64_t run = (int64_t)((((size_t)1 << 20) / 2) / perSlice);
        if (run < 1)
            run = 1;
        uint16_t* samples = (uint16_t*)malloc((size_t)run * perSlice * sizeof *samples);
        if (samples == NULL) {
            fprintf(stderr, "%s: no memory for %lld slices\n", argv[2], (long long)run);
            return 1;
        }
        unsigned long long sum = 0;
        for (int64_t first = 0; first < h.vxAltitude && code == VXLFILE_OK; first += run) {
            const int64_t count = h.vxAltitude - first < run ? h.vxAltitude - first : run;
            code = vxlfile_read(file, first, count, samples);
            sum += samples[0];
        }
        if (code == VXLFILE_OK)
            printf("first samples' sum %llu\n", sum);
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
