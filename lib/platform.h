// Every difference between POSIX and Windows that the tools meet, in one
// place: the directory separator, binary mode for a standard stream, the
// 64-bit size of and position in an open file, whether a path names an open
// file, which file a path or a stream is, why an open failed, opening a file
// for reading without blocking on what is not a regular file, a new file
// beside another and its rename into place, a scratch file that removes
// itself, whether a stream is a terminal, huge pages for a large buffer,
// copying between files inside the system, a read at a given place of an
// open file, the host's byte order, and the words for why a file operation
// failed.
#ifndef VXL_LIB_PLATFORM_H
#define VXL_LIB_PLATFORM_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::numeric_limits<...>::max() must stay a function
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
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

// The two bytes of a 16-bit sample exchanged (big-endian <-> little-endian).
inline std::uint16_t vxSwapBytes16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}

// Samples just read from a file's little-endian bytes, in place, as the
// host holds them: nothing to do but on a big-endian host.
inline void vxSamplesFromLittleEndian(std::uint16_t* samples, std::size_t count) {
    if constexpr (!VX_HOST_LITTLE_ENDIAN) {
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = vxSwapBytes16(samples[i]);
    } else {
        (void)samples;
        (void)count;
    }
}

// Byte data written to a standard stream must reach it unchanged; on Windows
// the C runtime would otherwise turn LF into CRLF and stop at 0x1A.
inline void vxSetBinaryMode(std::FILE* stream) {
#if defined(_WIN32)
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

// Large buffers that are filled once from start to end (the converter's
// volume, the dumper's copy of a file): on Linux they get transparent huge
// pages, so first touching them costs a fault per 2 MiB instead of one per
// 4 KiB. Only whole pages inside the buffer are advised; elsewhere, and where
// the kernel says no, nothing changes.
constexpr std::size_t VX_HUGE_PAGE = 2u << 20;

inline void vxAdviseHugePages(void* buffer, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)size;
#endif
}

// One heap allocation of `size` bytes (at least one), released with
// std::free; null when there is no such memory. Huge-page aligned where that
// helps, so that every 2 MiB of it can be one page.
inline void* vxAllocateLarge(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= VX_HUGE_PAGE) {
        void* p = nullptr;
        if (posix_memalign(&p, VX_HUGE_PAGE, size) != 0)
            return nullptr;
        vxAdviseHugePages(p, size);
        return p;
    }
#endif
    return std::malloc(size > 0 ? size : 1);
}

// Copies up to `length` bytes from the current position of `in` to the
// current position of `out` without bringing them into the process, where the
// system can (Linux: copy_file_range). Both streams must hold no buffered
// data. Returns how many bytes were copied; it stops early at the end of
// `in`, on any error, or where the system cannot, and leaves the rest to an
// ordinary copy, which then meets and reports any failure itself.
inline std::int64_t vxCopyFileBytes(std::FILE* in, std::FILE* out, std::int64_t length) {
    std::int64_t copied = 0;
#if defined(__linux__)
    const int from = fileno(in), to = fileno(out);
    while (copied < length) {
        const std::int64_t left = length - copied;
        const std::size_t chunk = left < (std::int64_t{1} << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30;
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, chunk, 0);
        if (n <= 0)
            break;
        copied += n;
    }
#else
    (void)in;
    (void)out;
    (void)length;
#endif
    return copied;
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

// The size of the regular file at `path`, in 64 bits, without opening it.
// False when there is nothing there, or no regular file (*notRegular then
// set), errno telling why.
inline bool vxPathFileSize(const char* path, std::int64_t* size, bool* notRegular) {
    *notRegular = false;
#if defined(_WIN32)
    struct __stat64 st;
    if (_stat64(path, &st) != 0)
        return false;
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
#else
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
#endif
        *notRegular = true;
        errno = 0;
        return false;
    }
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

// Moves an open file to byte `offset` from its start, in 64 bits (a 32-bit
// long must not cut it). Returns false when the system says no.
inline bool vxSeek(std::FILE* file, std::int64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, offset, SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// True when `path` names the very file that `open` is (same device and inode
// on POSIX; same volume serial and file index on Windows), however it is
// spelled: other case, links, "./" or ".\\" prefixes. False when `path` names
// nothing or another file, or when the question cannot be answered.
inline bool vxIsSameFile(const char* path, std::FILE* open) {
#if defined(_WIN32)
    BY_HANDLE_FILE_INFORMATION a, b;
    const HANDLE openHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open)));
    if (openHandle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(openHandle, &a))
        return false;
    const HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE)
        return false;
    const bool got = GetFileInformationByHandle(other, &b) != 0;
    CloseHandle(other);
    return got && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
#else
    struct stat a, b;
    return fstat(fileno(open), &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

// Which file a path or an open stream is, as the system tells files apart
// (device and inode on POSIX; volume serial and file index on Windows), so
// that one look at a path can be held against many files opened later.
struct VxFileId {
    bool known = false;
    std::uint64_t volume = 0, index = 0;
};

inline bool operator==(const VxFileId& a, const VxFileId& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The file `path` names, following links; not known when nothing is there.
inline VxFileId vxIdentifyPath(const char* path) {
    VxFileId id;
#if defined(_WIN32)
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
#else
    struct stat st;
    if (stat(path, &st) == 0) {
        id.known = true;
        id.volume = static_cast<std::uint64_t>(st.st_dev);
        id.index = static_cast<std::uint64_t>(st.st_ino);
    }
#endif
    return id;
}

// The file an open stream reads or writes.
inline VxFileId vxIdentifyOpen(std::FILE* open) {
    VxFileId id;
#if defined(_WIN32)
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open)));
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
#else
    struct stat st;
    if (fstat(fileno(open), &st) == 0) {
        id.known = true;
        id.volume = static_cast<std::uint64_t>(st.st_dev);
        id.index = static_cast<std::uint64_t>(st.st_ino);
    }
#endif
    return id;
}

// After a failed fopen: whether it failed because nothing by that name
// exists (as opposed to being unreadable, locked by another program, or not
// a file that can be opened).
inline bool vxOpenFailedAsMissing() {
    return errno == ENOENT;
}

// Opens `path` for reading in binary mode only if it is a regular file,
// without ever blocking: a FIFO or a device would otherwise hang the open
// itself, or the first read. Null with errno set when it cannot be opened,
// and with *notRegular set when what is there is no regular file.
inline std::FILE* vxOpenRegularForReading(const char* path, bool* notRegular) {
    *notRegular = false;
#if defined(_WIN32)
    struct __stat64 st;
    if (_stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        *notRegular = true;
        errno = 0;
        return nullptr;
    }
    return std::fopen(path, "rb");
#else
    // O_NONBLOCK makes the open of a FIFO return at once; what is opened is
    // then judged by its descriptor, so nothing can change in between.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *notRegular = true;
        errno = 0;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
#endif
}

// After vxOpenRegularForReading refused `path` as no regular file: whether
// it is a folder that a plain fopen would have opened, as POSIX opens one
// (its read or its size then fails) and Windows does not. A FIFO, device or
// socket gives false: those are refused at the open itself.
inline bool vxFolderOpensForReading(const char* path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

// The folder part of `path` (with its final separator) and the name after it.
inline void vxSplitPath(const std::string& path, std::string* folder, std::string* name) {
#if defined(_WIN32)
    const std::size_t cut = path.find_last_of("/\\:");
#else
    const std::size_t cut = path.find_last_of('/');
#endif
    *folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    *name = cut == std::string::npos ? path : path.substr(cut + 1);
}

// The length of the folder part of `path`, with its final separator: 0
// when the path names no folder.
inline std::size_t vxFolderLength(const char* path) {
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
#if defined(_WIN32)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
#else
        if (path[i] == '/')
#endif
            length = i + 1;
    }
    return length;
}

// A new name beside `target` in memory of its own (released with std::free):
// the target's folder, `lead`, the target's name, then `tail` with `number`
// in it (a printf format of at most one unsigned long long). Null when no memory.
inline char* vxNameBeside(const char* target, const char* lead, const char* tail, unsigned long long number) {
    const std::size_t folder = vxFolderLength(target);
    const int tailLength = std::snprintf(nullptr, 0, tail, number);
    if (tailLength < 0)
        return nullptr;
    const std::size_t size = std::strlen(target) + std::strlen(lead) + static_cast<std::size_t>(tailLength) + 1;
    char* name = static_cast<char*>(std::malloc(size));
    if (name == nullptr)
        return nullptr;
    std::snprintf(name, size, "%.*s%s%s", static_cast<int>(folder), target, lead, target + folder);
    const std::size_t used = std::strlen(name);
    std::snprintf(name + used, size - used, tail, number);
    return name;
}

// Six letters and digits for a temporary name: each call, on any thread,
// takes a number of its own and mixes it (splitmix64) with the time and the
// process, so that two calls rarely meet; a clash with a file that is there
// is tried again by the caller.
inline void vxUniqueLetters(char letters[6]) {
    static unsigned long long calls = 0;
#if defined(_WIN32)
    const unsigned long long process = GetCurrentProcessId();
#else
    const unsigned long long process = static_cast<unsigned long long>(getpid());
#endif
    unsigned long long bits = (__atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED) + 1) * 0x9E3779B97F4A7C15ull ^
                              (process << 32) ^ static_cast<unsigned long long>(std::time(nullptr));
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    bits ^= bits >> 31;
    for (int i = 0; i < 6; ++i, bits /= 36)
        letters[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[bits % 36];
}

// Creates a new, empty file in the folder of `target`, under a name that no
// other file has (the rename into place must not cross file systems), and
// opens it for writing in binary mode. Its permissions are those a new
// `target` would get; *made is its name, in memory of its own (released with
// std::free). Null with errno set when it cannot be made.
inline std::FILE* vxCreateBeside(const char* target, char** made) {
    *made = nullptr;
#if defined(_WIN32)
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        char* name = vxNameBeside(target, "", ".tmp%llu",
                                  (static_cast<unsigned long long>(GetCurrentProcessId()) << 16) + attempt);
        if (name == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        const int fd = _open(name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            std::FILE* f = _fdopen(fd, "wb");
            if (f == nullptr) {
                _close(fd);
                std::remove(name);
                std::free(name);
                return nullptr;
            }
            *made = name;
            return f;
        }
        std::free(name);
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
#else
    char* pattern = vxNameBeside(target, ".", ".XXXXXX", 0);
    if (pattern == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Made with O_EXCL under mode 0666, so the system applies the umask as
    // for a new target: asking for the umask would mean setting it, which
    // another thread making a file at that moment would feel.
    char* letters = pattern + std::strlen(pattern) - 6;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        vxUniqueLetters(letters);
        fd = ::open(pattern, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        std::free(pattern);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        unlink(pattern);
        std::free(pattern);
        return nullptr;
    }
    *made = pattern;
    return f;
#endif
}

#if !defined(_WIN32)
// Reads up to `size` bytes from byte `offset` of the open descriptor `fd`,
// as many as the file holds there, whatever the position the descriptor is
// at: *got tells how many. False, errno set, on a read error.
inline bool vxReadAt(int fd, std::int64_t offset, void* into, std::size_t size, std::size_t* got) {
    char* p = static_cast<char*>(into);
    *got = 0;
    while (*got < size) {
        const ssize_t n = pread(fd, p + *got, size - *got, static_cast<off_t>(offset + static_cast<std::int64_t>(*got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        *got += static_cast<std::size_t>(n);
    }
    return true;
}
#endif

// Reads up to `size` bytes from byte `offset` of the open file `file`, as
// many as the file holds there, without the stream's position or buffer:
// several threads may read one file so at once. *got tells how many. False,
// errno set, on a read error. A file that has become shorter gives fewer
// bytes, never a signal, as a map of it would.
inline bool vxReadFileAt(std::FILE* file, std::int64_t offset, void* into, std::size_t size, std::size_t* got) {
#if defined(_WIN32)
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    char* p = static_cast<char*>(into);
    *got = 0;
    while (*got < size) {
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + *got;
        const std::size_t left = size - *got;
        const DWORD want = left < (std::size_t{1} << 30) ? static_cast<DWORD>(left) : DWORD{1} << 30;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(handle, p + *got, want, &n, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                return true;
            errno = EIO;
            return false;
        }
        if (n == 0)
            return true;
        *got += n;
    }
    return true;
#else
    return vxReadAt(fileno(file), offset, into, size, got);
#endif
}

// Writes `size` bytes at byte `offset` of the open file `file`, without the
// stream's position or buffer: several threads may write their own parts of
// one file so at once. False, errno set, when not every byte was written.
inline bool vxWriteFileAt(std::FILE* file, std::int64_t offset, const void* from, std::size_t size) {
    const char* p = static_cast<const char*>(from);
    std::size_t done = 0;
#if defined(_WIN32)
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    while (done < size) {
        const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
        const std::size_t left = size - done;
        const DWORD want = left < (std::size_t{1} << 30) ? static_cast<DWORD>(left) : DWORD{1} << 30;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!WriteFile(handle, p + done, want, &n, &where) || n == 0) {
            errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
            return false;
        }
        done += n;
    }
#else
    const int fd = fileno(file);
    while (done < size) {
        const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;  // no room, though the system said no error
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
#endif
    return true;
}

// Whether anything is at `path`: a file, a folder, a link (even a dangling one).
inline bool vxPathExists(const char* path) {
#if defined(_WIN32)
    struct __stat64 st;
    return _stat64(path, &st) == 0;
#else
    struct stat st;
    return lstat(path, &st) == 0;
#endif
}

// Whether something is at `path` that an output must not replace: a folder,
// a device, a FIFO or a socket, or a link to one. A regular file, a link to
// one, a dangling link and nothing at all are fine.
inline bool vxIsNotRegularFile(const char* path) {
#if defined(_WIN32)
    struct __stat64 st;
    return _stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG;
#else
    struct stat st;
    if (stat(path, &st) == 0)
        return !S_ISREG(st.st_mode);
    return lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
#endif
}

// Creates a new file with no name in the folder of `target`, open for
// writing (and reading), with the permissions a new `target` would get (Linux: O_TMPFILE).
// Null with errno set when it cannot be made; *unsupported is then set
// where the system or the file system has no such files, so that the caller
// makes a named one instead.
inline std::FILE* vxCreateUnnamedBeside(const char* target, bool* unsupported) {
    *unsupported = true;
#if defined(__linux__) && defined(O_TMPFILE)
    const std::size_t length = vxFolderLength(target);
    char* folder = static_cast<char*>(std::malloc(length + 2));
    if (folder == nullptr) {
        errno = ENOMEM;
        *unsupported = false;
        return nullptr;
    }
    std::memcpy(folder, length == 0 ? "." : target, length == 0 ? 1 : length);
    folder[length == 0 ? 1 : length] = '\0';
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    std::free(folder);
    if (fd < 0) {
        *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS;
        return nullptr;
    }
    *unsupported = false;
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr)
        ::close(fd);
    return f;
#else
    (void)target;
    errno = ENOSYS;
    return nullptr;
#endif
}

// A second descriptor of the unnamed file open as `file`, which keeps the
// file while the stream is closed, so that it can be named after the close
// has said that every byte is written. -1, errno set, when there is none.
inline int vxKeepUnnamed(std::FILE* file) {
#if defined(__linux__) && defined(O_TMPFILE)
    return fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
#else
    (void)file;
    errno = ENOSYS;
    return -1;
#endif
}

inline void vxDropUnnamed(int kept) {
#if defined(__linux__) && defined(O_TMPFILE)
    if (kept >= 0)
        ::close(kept);
#else
    (void)kept;
#endif
}

// Gives the unnamed file that `kept` holds the name `name`, which must not
// exist. False, errno set, when the system says no (EEXIST: it exists;
// ENOSYS: files cannot be named so here at all).
inline bool vxLinkUnnamed(int kept, const char* name) {
#if defined(__linux__) && defined(O_TMPFILE)
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", kept);
    if (linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
#if defined(AT_EMPTY_PATH)
    // Without /proc: the same by the descriptor itself, where that is allowed.
    if (linkat(kept, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
#endif
    errno = ENOSYS;
    return false;
#else
    (void)kept;
    (void)name;
    errno = ENOSYS;
    return false;
#endif
}

// Copies the whole unnamed file that `kept` holds into `to`, for where it
// cannot be named. False, errno set, when a read or write fails.
inline bool vxCopyUnnamed(int kept, std::FILE* to) {
#if defined(__linux__) && defined(O_TMPFILE)
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = pread(kept, buffer, sizeof buffer, at);
        if (n < 0)
            return false;
        if (n == 0)
            return std::fflush(to) == 0;
        if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), to) != static_cast<std::size_t>(n))
            return false;
        at += n;
    }
#else
    (void)kept;
    (void)to;
    errno = ENOSYS;
    return false;
#endif
}

// Puts the closed file `from` at `to` only if nothing is there: false with
// errno EEXIST when something is, `from` then left as it was.
inline bool vxPlaceNew(const char* from, const char* to) {
#if defined(_WIN32)
    if (MoveFileExA(from, to, 0))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return false;
#else
    if (link(from, to) != 0)
        return false;
    unlink(from);
    return true;
#endif
}

// Whether `stream` is a terminal (progress lines are for people watching).
inline bool vxIsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// A scratch file for reading and writing in the folder of `target`, gone by
// itself when closed or when the process ends however it ends: unlinked at
// once on POSIX, deleted on close on Windows. Null with errno set when it
// cannot be made.
inline std::FILE* vxCreateScratchBeside(const std::string& target) {
    std::string folder, name;
    vxSplitPath(target, &folder, &name);
#if defined(_WIN32)
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string made =
            folder + name + ".scratch" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        const int fd = _open(made.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            std::FILE* f = _fdopen(fd, "w+b");
            if (f == nullptr)
                _close(fd);
            return f;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
#else
    std::string pattern = folder + "." + name + ".scratch.XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0)
        return nullptr;
    unlink(pattern.c_str());
    std::FILE* f = fdopen(fd, "w+b");
    if (f == nullptr)
        ::close(fd);
    return f;
#endif
}

// Puts the closed file `from` in place of `to` in one step, replacing what
// `to` was: a file, or a link itself (never what a link points to). False,
// errno set, when the system says no.
inline bool vxReplaceFile(const char* from, const char* to) {
#if defined(_WIN32)
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING))
        return true;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EACCES; break;
    }
    return false;
#else
    return std::rename(from, to) == 0;
#endif
}

// Removes a file from inside a signal handler (only calls that are safe there).
inline void vxRemoveInSignal(const char* path) {
#if defined(_WIN32)
    std::remove(path);
#else
    unlink(path);
#endif
}

// A reason for the errno of a failed file operation, in the same words on
// every platform ("no such file", "permission denied", ...).
inline std::string vxlReason(int error) {
    switch (error) {
    case ENOENT: return "no such file";
    case EACCES: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "a folder on the path is not a folder";
    case ENOSPC: return "no space left on the device";
    case EROFS: return "read-only file system";
    case EFBIG: return "file too large";
    case EIO: return "input/output error";
    case EPIPE: return "broken pipe";
    case EBADF: return "stream not open";
#if defined(ELOOP)
    case ELOOP: return "too many levels of symbolic links";
#endif
    case 0: return "unknown error";
    default: return std::strerror(error);
    }
}

#endif
