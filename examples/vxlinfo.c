/* vxlinfo: what a voxel file holds, through libvxlfile.
 *
 *   vxlinfo FILE
 *
 * prints one line: the file's shape, its comment's length and the mean
 * sample of its middle slice (slice vxAltitude / 2, counted from 0):
 *
 *   CThead.vxl: 256 x 256 x 225, comment 13 bytes, slice 112 mean 57.6133
 *
 * Status 0 when the line was printed, 1 for a file the library refuses. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vxlfile.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vxlinfo FILE\n");
        return 2;
    }
    const char *path = argv[1];

    vxlfile *file;
    int code = vxlfile_open(path, &file);
    if (code != VXLFILE_OK) {
        fprintf(stderr, "vxlinfo: %s: %s\n", path, vxlfile_strerror(code));
        return 1;
    }
    vxlfile_header h;
    size_t comment;
    vxlfile_get_header(file, &h);
    vxlfile_comment(file, NULL, 0, &comment);

    /* One slice: columns x rows samples, in the host's byte order. */
    size_t count = (size_t)h.vxLatitude * (size_t)h.vxLongitude;
    uint16_t *slice = malloc(count * sizeof *slice);
    int middle = h.vxAltitude / 2;
    code = slice != NULL ? vxlfile_read(file, middle, 1, slice) : VXLFILE_ENOMEM;
    if (code != VXLFILE_OK) {
        fprintf(stderr, "vxlinfo: %s: %s\n", path, vxlfile_strerror(code));
        free(slice);
        vxlfile_close(file);
        return 1;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += slice[i];
    printf("%s: %d x %d x %d, comment %lu bytes, slice %d mean %.4f\n", path, (int)h.vxLatitude,
           (int)h.vxLongitude, (int)h.vxAltitude, (unsigned long)comment, middle, (double)sum / (double)count);

    free(slice);
    vxlfile_close(file);
    return 0;
}
