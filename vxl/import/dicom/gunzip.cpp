// A gzipped DICOM file inflated whole into a file no name reaches, so that
// everything after the scan reads it as it reads any other file: at offsets,
// by a path, in the decoding processes too.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform.h"
#include "vxl/import/dicom/frames.h"

namespace {

// A file for reading and writing in the temporary folder, without a name.
int anonymousFile() {
    // A tree of many gzipped slices holds one open file each: as many as
    // the system allows.
    static const bool raised = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
            return false;
        limit.rlim_cur = limit.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }();
    (void)raised;
    const char* folder = std::getenv("TMPDIR");
    const std::string where = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
#ifdef O_TMPFILE
    const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string pattern = where + "/vxl-inflated.XXXXXX";
    const int made = mkstemp(&pattern[0]);
    if (made >= 0)
        unlink(pattern.c_str());
    return made;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whether inflated bytes begin as a DICOM file does: the preamble and DICM,
// or a data set without them (its first group 0002 or 0008).
bool looksLikeDicom(const std::vector<unsigned char>& head, std::size_t size) {
    if (size >= 132 && std::memcmp(head.data() + 128, "DICM", 4) == 0)
        return true;
    return size >= 4 && (head[0] == 0x02 || head[0] == 0x08) && head[1] == 0x00;
}

// A size as the cap is told: whole GiB or MiB or KiB where it is one.
std::string sizeText(std::int64_t bytes) {
    for (const auto& unit : {std::make_pair(30, "GiB"), std::make_pair(20, "MiB"), std::make_pair(10, "KiB")})
        if (bytes % (std::int64_t{1} << unit.first) == 0)
            return std::to_string(bytes >> unit.first) + " " + unit.second;
    return std::to_string(bytes) + " bytes";
}

}  // namespace

VxlDicomInflated::~VxlDicomInflated() {
    if (fd >= 0)
        ::close(fd);
}

std::shared_ptr<VxlDicomInflated> vxlDicomGunzip(int fd, std::int64_t size, std::string* why, std::int64_t most) {
    why->clear();
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 32) != Z_OK) {  // a gzip header, read by zlib
        *why = "cannot be inflated: zlib cannot start";
        return nullptr;
    }
    std::vector<unsigned char> in(1 << 16), out(1 << 18);
    std::int64_t read = 0, total = 0;
    std::shared_ptr<VxlDicomInflated> made;
    bool ended = false;
    int r = Z_OK;
    while (!ended) {
        if (z.avail_in == 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(in.size(), size - read));
            std::size_t got = 0;
            if (want == 0 || !vxReadAt(fd, read, in.data(), want, &got) || got == 0)
                break;  // the file ends before its stream does
            read += static_cast<std::int64_t>(got);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
            break;
        const std::size_t produced = out.size() - z.avail_out;
        if (made == nullptr && produced > 0) {
            // Only the first bytes of a file that is no DICOM are inflated.
            if (!looksLikeDicom(out, produced)) {
                inflateEnd(&z);
                return nullptr;
            }
            made = std::make_shared<VxlDicomInflated>();
            made->fd = anonymousFile();
            if (made->fd < 0) {
                *why = std::string("cannot be inflated: no temporary file for it: ") + std::strerror(errno);
                inflateEnd(&z);
                return nullptr;
            }
            made->path = "/proc/self/fd/" + std::to_string(made->fd);
        }
        total += static_cast<std::int64_t>(produced);
        if (total > most) {
            *why = "inflates to more than " + sizeText(most) + ", which is not read";
            inflateEnd(&z);
            return nullptr;
        }
        if (produced > 0 && !writeAll(made->fd, out.data(), produced)) {
            *why = std::string("cannot be inflated: cannot write its temporary copy: ") + std::strerror(errno);
            inflateEnd(&z);
            return nullptr;
        }
        ended = r == Z_STREAM_END;
    }
    inflateEnd(&z);
    if (made == nullptr)
        return nullptr;  // not even its first bytes inflate: no DICOM to speak of
    if (!ended) {
        *why = "cannot be inflated: its gzip stream is cut short or broken after " + std::to_string(total) +
               " bytes";
        return nullptr;
    }
    return made;
}
