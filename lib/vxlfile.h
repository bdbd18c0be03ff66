/* vxlfile: read and write voxel files.
 *
 * A voxel file holds one volume of unsigned 16-bit samples: a 32-byte header
 * of eight signed 32-bit little-endian integers, a comment of any bytes
 * (vxOffByte - 32 of them), then the samples, little-endian, slice after
 * slice, each slice row after row. Its axes: the column index (within a row,
 * vxLatitude of them) runs toward the patient's left, the row index
 * (vxLongitude rows a slice) toward the back, row 0 the front, and the slice
 * index (vxAltitude slices) toward the feet, slice 0 the top of the head.
 *
 * A sound file keeps seven rules, numbered as `vxl check` names them:
 *   1  at least 32 bytes, a whole header
 *   2  vxType is 0x004C5856, the bytes "VXL\0"
 *   3  vxSize equals the file's length
 *   4  32 <= vxOffByte <= vxSize
 *   5  vxBitCount is 16 and the three axes are positive
 *   6  vxSizeImage = vxLatitude x vxLongitude x vxAltitude x 2, and
 *      vxOffByte + vxSizeImage = vxSize (in 64 bits, never wrapped)
 *   7  every sample is one of the 32 levels 0, 8, ..., 248
 * Rules 1 to 6 make the structure: a file that keeps them can be read.
 * Rule 7 needs every sample, so it is judged on request
 * (vxlfile_check_levels).
 *
 * Every function that returns int returns VXLFILE_OK (0) or one of the
 * negative codes below; vxlfile_strerror gives a sentence for each. A handle
 * is used by one thread at a time; different handles are independent.
 */
#ifndef VXLFILE_H
#define VXLFILE_H

#include <stddef.h>
#include <stdint.h>

#define VXLFILE_VERSION_MAJOR 1
#define VXLFILE_VERSION_MINOR 3
#define VXLFILE_VERSION_PATCH 0

/* Windows: the DLL exports the functions and its users import them, unless
 * they link the static library (define VXLFILE_STATIC). Elsewhere only these
 * functions are visible outside the shared library. */
#if defined(_WIN32) && !defined(VXLFILE_STATIC)
#if defined(VXLFILE_BUILDING)
#define VXLFILE_API __declspec(dllexport)
#else
#define VXLFILE_API __declspec(dllimport)
#endif
#elif defined(VXLFILE_BUILDING) && defined(__GNUC__)
#define VXLFILE_API __attribute__((visibility("default")))
#else
#define VXLFILE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ---- */

#define VXLFILE_OK 0
#define VXLFILE_EIO (-1)         /* the file cannot be opened, read or written; errno tells why
                                    (0 when it ended before the length it had when opened) */
#define VXLFILE_ENOTREG (-2)     /* a FIFO, folder, device or socket: refused without blocking */
#define VXLFILE_ENOMEM (-3)      /* no memory for the work */
#define VXLFILE_EARG (-4)        /* a bad argument: a NULL pointer, slices outside the file,
                                    a size that does not fit */
#define VXLFILE_EEXIST (-5)      /* write: the file exists and VXLFILE_OVERWRITE was not given */
#define VXLFILE_ENOGEOMETRY (-6)  /* the comment begins with no geometry block */
#define VXLFILE_EGEOMETRY   (-7)  /* it begins with one that is malformed; the sentence says how */
#define VXLFILE_ETRUNCATED (-11) /* rule 1 broken */
#define VXLFILE_EMAGIC (-12)     /* rule 2 broken */
#define VXLFILE_ESIZE (-13)      /* rule 3 broken */
#define VXLFILE_EOFFSET (-14)    /* rule 4 broken */
#define VXLFILE_EFIELDS (-15)    /* rule 5 broken */
#define VXLFILE_ELAYOUT (-16)    /* rule 6 broken */
#define VXLFILE_ELEVELS (-17)    /* rule 7 broken */

/* One sentence for `code`, such as "the samples are not all levels (rule 7)";
 * never NULL, also for a code that is none of the above. */
VXLFILE_API const char *vxlfile_strerror(int code);

/* The rule a code stands for, 1 to 7; 0 for every other code. */
VXLFILE_API int vxlfile_rule(int code);

/* "MAJOR.MINOR.PATCH" of the library in use, which may be newer than the
 * header a program was built with. */
VXLFILE_API const char *vxlfile_version(void);

/* ---- the header ---- */

/* The eight fields of the 32-byte header, in file order, by their names. */
typedef struct vxlfile_header {
    int32_t vxType;      /* 0x004C5856 */
    int32_t vxSize;      /* the file's length in bytes */
    int32_t vxOffByte;   /* where the samples start: 32 + the comment's length */
    int32_t vxLatitude;  /* columns: samples in a row */
    int32_t vxLongitude; /* rows in a slice */
    int32_t vxAltitude;  /* slices */
    int32_t vxBitCount;  /* 16 */
    int32_t vxSizeImage; /* the samples' length in bytes */
} vxlfile_header;

#define VXLFILE_HEADER_SIZE 32
#define VXLFILE_TYPE 0x004C5856

/* ---- reading ---- */

typedef struct vxlfile vxlfile; /* one open file */

/* Opens the voxel file at `path` and judges rules 1 to 6. On VXLFILE_OK
 * *file is a new handle, to be closed with vxlfile_close; on any failure
 * *file is NULL and the result is VXLFILE_EIO, VXLFILE_ENOTREG,
 * VXLFILE_ENOMEM, VXLFILE_EARG, or the code of the first broken rule. The
 * file stays open until the handle is closed; its samples are read only when
 * asked for. */
VXLFILE_API int vxlfile_open(const char *path, vxlfile **file);

/* The same for a voxel file held in memory: `size` bytes at `bytes`. The
 * bytes are not copied; they must stay as they are until the handle is
 * closed. */
VXLFILE_API int vxlfile_open_memory(const void *bytes, size_t size, vxlfile **file);

/* Like vxlfile_open and vxlfile_open_memory, but a file that breaks rules
 * is opened too, so that vxlfile_problems can tell what is wrong with it;
 * only VXLFILE_EIO, VXLFILE_ENOTREG, VXLFILE_ENOMEM and VXLFILE_EARG fail.
 * Reading the samples of such a file returns the code of its first broken
 * rule. */
VXLFILE_API int vxlfile_inspect(const char *path, vxlfile **file);
VXLFILE_API int vxlfile_inspect_memory(const void *bytes, size_t size, vxlfile **file);

/* Closes the handle and the file it holds. NULL is fine. */
VXLFILE_API void vxlfile_close(vxlfile *file);

/* The file's header as stored. VXLFILE_ETRUNCATED for a file of fewer than
 * 32 bytes (only an inspected one can be), leaving *header untouched. */
VXLFILE_API int vxlfile_get_header(const vxlfile *file, vxlfile_header *header);

/* The file's length in bytes when it was opened. */
VXLFILE_API int vxlfile_file_size(const vxlfile *file, int64_t *size);

/* The comment, the bytes from 32 to vxOffByte: *length is set to the whole
 * comment's length, and min(capacity, length) bytes are copied to `buffer`
 * (which may be NULL when capacity is 0, to ask for the length first). A
 * comment is any bytes; no terminator is added. */
VXLFILE_API int vxlfile_comment(const vxlfile *file, void *buffer, size_t capacity, size_t *length);

/* Reads `slice_count` whole slices from `first_slice` on into `samples`,
 * vxLatitude x vxLongitude x slice_count samples in host byte order, in one
 * read straight into place (byte-swapped after it only on a big-endian
 * host). VXLFILE_EARG when the slices lie outside 0 to vxAltitude or the
 * count is not positive; VXLFILE_EIO when the file no longer gives them. */
VXLFILE_API int vxlfile_read(vxlfile *file, int64_t first_slice, int64_t slice_count, uint16_t *samples);

/* What the samples hold, for rule 7, as `vxl check` reports it. */
typedef struct vxlfile_levels {
    uint16_t min, max;       /* the smallest and the largest sample */
    uint32_t present;        /* bit L set when level L (sample 8 L) occurs */
    int64_t off_level;       /* samples that are not one of the 32 levels */
    int64_t first_off_level; /* index of the first such sample in file order, -1 when none */
} vxlfile_levels;

/* Reads every sample, a few MiB at a time whatever the file's size
 * (straight from the file's pages where the system can map them), and
 * fills *levels. Returns VXLFILE_ELEVELS, after filling the report,
 * when off_level is not 0; VXLFILE_OK when every sample is a level. */
VXLFILE_API int vxlfile_check_levels(vxlfile *file, vxlfile_levels *levels);

/* One broken rule, as `vxl check` names it with the numbers involved:
 * "rule 3: vxSize is 29491232 but the file holds 29491231 bytes". */
#define VXLFILE_SENTENCE_MAX 256
typedef struct vxlfile_problem {
    int code;                            /* VXLFILE_ETRUNCATED ... VXLFILE_ELEVELS */
    char sentence[VXLFILE_SENTENCE_MAX]; /* NUL-terminated, no line break */
} vxlfile_problem;

/* Every rule the file breaks, in rule order: rules 1 to 6 always (a file of
 * fewer than 32 bytes breaks rule 1 alone), and rule 7 once
 * vxlfile_check_levels has found it broken. *count is set to how many there
 * are, 0 for a sound file; the first min(capacity, count) are copied to
 * `problems` (which may be NULL when capacity is 0). A file breaks at most
 * VXLFILE_PROBLEMS_MAX of them. */
#define VXLFILE_PROBLEMS_MAX 12
VXLFILE_API int vxlfile_problems(const vxlfile *file, vxlfile_problem *problems, size_t capacity, size_t *count);

/* ---- the geometry block ----
 *
 * A comment may begin with one line that tells where the samples lie and
 * what they measure, an HTML element (which a browser showing the comment
 * ignores) and its newline:
 *   <meta name="vxl-geometry" content="edge=0.5;origin=-120.25,-130,85.5;window=-1024,3072;unit=HU;modality=CT">
 * Every key is optional; a key this library does not know is passed over.
 *   edge      the cube voxels' edge in mm, finite and > 0
 *   origin    X,Y,Z: the centre of sample (column 0, row 0, slice 0) in the
 *             patient's LPS frame, in mm, finite
 *   window    LO,HI, finite, LO < HI: level L (0, 8, ..., 248) holds the
 *             source values from LO + (L/8)(HI - LO)/32 up to the next
 *             level's start
 *   unit, modality  tokens of 1 to 15 letters, digits, - or _ ("HU", "CT")
 * Numbers are -?D+(.D+)?([eE][+-]?D+)?, whatever the C locale; they are
 * written as the shortest decimal that reads back to the same double.
 *
 * The block is judged strictly. A comment that does not begin with the 25
 * bytes <meta name="vxl-geometry" has none. One that does must have exactly
 * that element, its attribute written as above, at most 4096 bytes, then one
 * '\n' (not "\r\n", not the comment's end); items KEY=VALUE separated by
 * ';', printable ASCII, no key twice, no value empty; and the values above.
 * Anything else makes the block malformed, told in one sentence such as
 * "geometry: the window's low end -1 is not below its high end -5". A block,
 * sound or not, changes no rule and no other function's result; writers put
 * it in front of their comment (vxlfile_write takes it as comment bytes). */
typedef struct vxlfile_geometry {
    double edge;                         /* mm; 0 when not given */
    double origin[3];                    /* LPS mm of sample (0,0,0), when has_origin */
    double window[2];                    /* LO, HI, when has_window */
    int has_origin, has_window;
    char unit[16], modality[16];         /* "" when not given */
    size_t block_length;                 /* bytes of the comment the block and its newline take; 0 when none */
    char problem[VXLFILE_SENTENCE_MAX];  /* for VXLFILE_EGEOMETRY: what is wrong, NUL-terminated */
} vxlfile_geometry;

/* Reads the block at the start of the file's comment (at most its first
 * 4097 bytes are read) into *geometry. VXLFILE_OK; VXLFILE_ENOGEOMETRY;
 * VXLFILE_EGEOMETRY with the sentence in `problem`; or what vxlfile_comment
 * returns when the comment cannot be read. Whenever the result is not
 * VXLFILE_OK every field but `problem` is zero or "", block_length too. */
VXLFILE_API int vxlfile_get_geometry(const vxlfile *file, vxlfile_geometry *geometry);

/* The block for `geometry` (ASCII, ending in its newline) into buffer, as
 * vxlfile_comment copies: *length is set to the whole block's length, and
 * min(capacity, length) bytes are copied (buffer may be NULL when capacity
 * is 0); no terminator is added. Only the keys given are written: edge
 * when not 0, origin and window when has_origin and has_window, unit and
 * modality when not "", in that order; block_length and problem are not
 * looked at. Refused (VXLFILE_EARG): a
 * value that is not finite, an edge < 0, LO >= HI, a unit or modality that
 * is not a token. A block is at most VXLFILE_GEOMETRY_MAX bytes. */
#define VXLFILE_GEOMETRY_MAX 512
VXLFILE_API int vxlfile_format_geometry(const vxlfile_geometry *geometry, char *buffer, size_t capacity, size_t *length);

/* ---- writing ---- */

#define VXLFILE_OVERWRITE 1u   /* replace a file that is there */
#define VXLFILE_ANY_SAMPLES 2u /* write samples that are not levels too (the file then breaks rule 7) */

/* Writes a whole voxel file of `columns` x `rows` x `slices` samples (host
 * byte order, in the file's order) behind its header and `comment_length`
 * bytes of `comment` (NULL when the length is 0). The file is made beside
 * `path` under no name or a temporary one and given its name only when
 * whole, so a failure leaves nothing behind and whatever was at `path`
 * as it was, and a symbolic link at `path` is replaced, never written
 * through. Refused: an existing `path` without VXLFILE_OVERWRITE
 * (VXLFILE_EEXIST); a `path` that is a folder, device, FIFO or socket
 * (VXLFILE_ENOTREG); a sample that is not a level without
 * VXLFILE_ANY_SAMPLES (VXLFILE_ELEVELS); axes that are not positive or a
 * file that would not fit the header's 32-bit fields (VXLFILE_EARG). */
VXLFILE_API int vxlfile_write(const char *path, int32_t columns, int32_t rows, int32_t slices,
                              const uint16_t *samples, const void *comment, size_t comment_length,
                              unsigned flags);

#ifdef __cplusplus
}
#endif

#endif
