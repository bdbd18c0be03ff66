// The one shape of every file failure line of both tools:
// the path in single quotes, a space, then what went wrong
// ("'%s' open error.\n", "'%s' read error.\n", "'%s' write error.\n",
// "'%s' stat error.\n").
#ifndef VXL_LIB_FILE_ERROR_H
#define VXL_LIB_FILE_ERROR_H

#include <cstdio>

constexpr const char* VX_OPEN_ERROR = "open error.\n";
constexpr const char* VX_READ_ERROR = "read error.\n";
constexpr const char* VX_WRITE_ERROR = "write error.\n";
constexpr const char* VX_STAT_ERROR = "stat error.\n";

// The path is written as bytes, never used as a format.
inline void vxPrintFileError(std::FILE* stream, const char* path, const char* what) {
    std::fputc('\'', stream);
    std::fputs(path, stream);
    std::fputs("' ", stream);
    std::fputs(what, stream);
    std::fflush(stream);
}

#endif
