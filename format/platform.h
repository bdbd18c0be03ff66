// Every difference between POSIX and Windows that the two tools meet, in one
// place: the directory separator, binary mode for a standard stream, the
// 64-bit size of an open file, and the host's byte order.
#ifndef VXL_FORMAT_PLATFORM_H
#define VXL_FORMAT_PLATFORM_H

#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#if defined(_WIN32)
constexpr char VX_PATH_SEPARATOR = '\\';
#else
constexpr char VX_PATH_SEPARATOR = '/';
#endif

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool VX_HOST_LITTLE_ENDIAN = false;
#else
constexpr bool VX_HOST_LITTLE_ENDIAN = true;  // x86, ARM, and every Windows target
#endif

// Byte data written to a standard stream must reach it unchanged; on Windows
// the C runtime would otherwise turn LF into CRLF and stop at 0x1A.
inline void vxSetBinaryMode(std::FILE* stream) {
#if defined(_WIN32)
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

// Size of an open regular file in 64 bits (a 32-bit long must not cut it).
// Returns false when the size cannot be had or the file is not a regular file
// (a directory has no byte length to copy or read).
inline bool vxFileSize(std::FILE* file, std::int64_t* size) {
#if defined(_WIN32)
    struct __stat64 st;
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return false;
#else
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
#endif
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

#endif
