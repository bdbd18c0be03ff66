#include "vxl/import/dicom/decoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/platform.h"
#include "vxl/import/libraries.h"
#include "vxl/import/stream.h"

namespace {

const char* kStopped = "GDCM cannot decode it (it stopped at one of its internal checks: a broken file)";

// What a request says besides its strings and fragments.
struct Request {
    std::uint32_t pathBytes, syntaxBytes, photometricBytes;
    std::uint32_t columns, rows;
    std::uint16_t bitsAllocated, bitsStored, highBit, pixelRepresentation;
    std::uint64_t fragments;
};

// Sockets rather than pipes: a send to a process that has died fails with
// EPIPE instead of raising SIGPIPE, whatever the program does with signals.
bool sendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = recv(fd, p + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// All `size` bytes from `offset`, or false.
bool readAt(int fd, std::int64_t offset, void* into, std::size_t size) {
    std::size_t got = 0;
    return vxReadAt(fd, offset, into, size, &got) && got == size;
}

void answer(int fd, bool ok, const std::string& why) {
    if (ok) {
        sendAll(fd, "S", 1);
        return;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(why.size());
    if (sendAll(fd, "E", 1) && sendAll(fd, &n, sizeof n))
        sendAll(fd, why.data(), why.size());
}

// The decoding process: answers each request until vxl closes its socket.
void serve(int fd, void* shared, std::size_t frameBytes) {
    std::string loadWhy;
    const VxlDicomFrameDecoder decode = vxlLoadDicomFrameDecoder(&loadWhy);
    for (Request r; receiveAll(fd, &r, sizeof r);) {
        if (r.pathBytes > (1u << 16) || r.syntaxBytes > 256 || r.photometricBytes > 256 || r.fragments > (1u << 24))
            return;
        std::string path(r.pathBytes, '\0'), syntax(r.syntaxBytes, '\0'), photometric(r.photometricBytes, '\0');
        std::vector<std::int64_t> places(static_cast<std::size_t>(r.fragments) * 2);
        if (!receiveAll(fd, &path[0], path.size()) || !receiveAll(fd, &syntax[0], syntax.size()) ||
            !receiveAll(fd, &photometric[0], photometric.size()) ||
            !receiveAll(fd, places.data(), places.size() * sizeof(std::int64_t)))
            return;
        if (decode == nullptr) {
            answer(fd, false, loadWhy);
            continue;
        }
        // The fragments, read here: vxl checked them against the file's size.
        const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::vector<std::vector<unsigned char>> bytes(static_cast<std::size_t>(r.fragments));
        std::vector<const unsigned char*> pointers;
        std::vector<std::size_t> sizes;
        bool read = file >= 0;
        for (std::size_t n = 0; read && n < bytes.size(); ++n) {
            bytes[n].resize(static_cast<std::size_t>(places[2 * n + 1]));
            read = readAt(file, places[2 * n], bytes[n].data(), bytes[n].size());
            pointers.push_back(bytes[n].data());
            sizes.push_back(bytes[n].size());
        }
        if (file >= 0)
            ::close(file);
        if (!read) {
            answer(fd, false, "its compressed pixel data cannot be read");
            continue;
        }
        const VxlCompressedFrame frame{syntax.c_str(), photometric.c_str(), r.columns, r.rows, r.bitsAllocated,
                                       r.bitsStored, r.highBit, r.pixelRepresentation, pointers.data(), sizes.data(),
                                       pointers.size(), shared, frameBytes};
        std::string why;
        const bool ok = decode(frame, &why);
        answer(fd, ok, why);
    }
}

}  // namespace

VxlDicomDecoders::~VxlDicomDecoders() {
    for (Process& p : processes_) {
        ::close(p.requests);  // its request loop ends
        int status = 0;
        while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
        }
        munmap(p.shared, frameBytes_);
    }
}

bool VxlDicomDecoders::start(unsigned count, std::int64_t frameBytes, std::string* why) {
    frameBytes_ = static_cast<std::size_t>(frameBytes);
    for (unsigned n = 0; n < count; ++n) {
        Process p;
        p.shared = mmap(nullptr, frameBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int ends[2];
        if (p.shared == MAP_FAILED || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            const int error = errno;
            if (p.shared != MAP_FAILED)
                munmap(p.shared, frameBytes_);
            if (!processes_.empty())
                return true;  // fewer processes decode the same frames
            *why = std::string("cannot start the process that decodes compressed frames: ") + std::strerror(error);
            return false;
        }
        std::fflush(nullptr);
        p.pid = fork();
        if (p.pid == 0) {
            ::close(ends[0]);
            // The other processes' sockets stay vxl's alone, so that each
            // process sees its own close when vxl is done with it.
            for (const Process& other : processes_)
                ::close(other.requests);
            // A signal ends the process plainly: what vxl does on one (its
            // output to clean up) is vxl's to do, not this copy's.
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
                std::signal(signal, SIG_DFL);
            // Whatever GDCM or an assertion prints is not vxl's to show.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            serve(ends[1], p.shared, frameBytes_);
            _exit(0);
        }
        const int error = errno;
        ::close(ends[1]);
        if (p.pid < 0) {
            ::close(ends[0]);
            munmap(p.shared, frameBytes_);
            if (!processes_.empty())
                return true;
            *why = std::string("cannot start the process that decodes compressed frames: ") + std::strerror(error);
            return false;
        }
        p.requests = p.answers = ends[0];
        processes_.push_back(p);
    }
    return true;
}

bool VxlDicomDecoders::decode(unsigned which, const VxlDicomImage& image, const VxlDicomFragments& fragments,
                              void* into, std::string* why) {
    Process& p = processes_[which % processes_.size()];
    const std::string& path = image.path;  // named in messages
    const std::string& bytes = image.bytesPath();  // opened by the process
    const std::string& syntax = image.where.transferSyntax;
    const std::string photometric = "MONOCHROME2";  // grey either way: GDCM decodes, the values stay
    Request r;
    std::memset(&r, 0, sizeof r);  // its padding goes through the socket too
    r.pathBytes = static_cast<std::uint32_t>(bytes.size());
    r.syntaxBytes = static_cast<std::uint32_t>(syntax.size());
    r.photometricBytes = static_cast<std::uint32_t>(photometric.size());
    r.columns = static_cast<std::uint32_t>(image.columns);
    r.rows = static_cast<std::uint32_t>(image.rows);
    r.bitsAllocated = static_cast<std::uint16_t>(image.bitsAllocated);
    r.bitsStored = static_cast<std::uint16_t>(image.bitsStored);
    r.highBit = static_cast<std::uint16_t>(image.highBit);
    r.pixelRepresentation = static_cast<std::uint16_t>(image.isSigned ? 1 : 0);
    r.fragments = fragments.size();
    std::string message(reinterpret_cast<const char*>(&r), sizeof r);
    message += bytes + syntax + photometric;
    for (const auto& f : fragments) {
        message.append(reinterpret_cast<const char*>(&f.first), sizeof f.first);
        message.append(reinterpret_cast<const char*>(&f.second), sizeof f.second);
    }
    char kind = 0;
    if (p.dead || !sendAll(p.requests, message.data(), message.size()) || !receiveAll(p.answers, &kind, 1)) {
        p.dead = true;
        *why = vxlReason(path, kStopped);
        return false;
    }
    if (kind == 'S') {
        std::memcpy(into, p.shared, frameBytes_);
        return true;
    }
    std::uint32_t n = 0;
    std::string text;
    if (kind == 'E' && receiveAll(p.answers, &n, sizeof n) && n < (1u << 16)) {
        text.resize(n);
        if (receiveAll(p.answers, &text[0], n)) {
            *why = vxlReason(path, text);
            return false;
        }
    }
    p.dead = true;
    *why = vxlReason(path, kStopped);
    return false;
}
