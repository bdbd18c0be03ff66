#include "vxl/import/dicom/decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/platform.h"
#include "vxl/import/libraries.h"
#include "vxl/import/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Given both when the process is gone and when its answer cannot be understood.
const char* kStopped = "GDCM cannot decode it (it stopped at one of its internal checks: a broken file)";

// What a decoding process sends, from its handler, when a fatal signal
// reaches it: which signal, who sent it, and whether it was its own doing
// (a fault, or an abort at one of GDCM's checks) rather than a process's.
struct Fatal {
    std::int32_t signal, sender;
    std::uint8_t own;
};

// What a request says besides its strings and fragments.
struct Request {
    std::uint32_t pathBytes, syntaxBytes, photometricBytes;
    std::uint32_t columns, rows;
    std::uint16_t bitsAllocated, bitsStored, highBit, pixelRepresentation;
    // The fields before this take 28 bytes, so where 64-bit integers are aligned to 8 there are 4
    // bytes of padding here.
    std::uint64_t fragments;
};

// Sockets rather than pipes: a send to a process that has died fails with
// EPIPE instead of raising SIGPIPE, whatever the program does with signals.
bool sendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
        // Interrupted before anything was sent, so the same bytes are tried again.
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
        // Zero means the other end has closed. A size of 0 never gets here, so empty strings in a
        // request count as received.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Received { Whole, Closed, Late };

// All `size` bytes, unless the other end closes or `deadline` passes first.
Received receiveBy(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < size;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Received::Late;
        pollfd wait{fd, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno != EINTR)
            return Received::Closed;
        if (ready <= 0)
            continue;
        const ssize_t n = recv(fd, p + done, size - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return Received::Closed;
        done += static_cast<std::size_t>(n);
    }
    return Received::Whole;
}

std::string signalName(int signal) {
    static const struct {
        int number;
        const char* name;
    } names[] = {{SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
                 {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGABRT, "SIGABRT"},
                 {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
                 {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
                 {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}};
    for (const auto& n : names)
        if (n.number == signal)
            return n.name;
    return "signal " + std::to_string(signal);
}

// The signals a decoding process reports before it dies of them: those a
// fault in the decoding raises, and abort's, which GDCM's checks call.
const int kFatal[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
int gReportTo = -1;

void reportFatal(int signal, siginfo_t* info, void*) {
    // Its own doing: raised by the processor (a code above 0), or sent by
    // the process to itself (abort). Anything else came from another process.
    Fatal f{signal, info != nullptr ? static_cast<std::int32_t>(info->si_pid) : 0, 0};
    f.own = info == nullptr || info->si_code > 0 || info->si_pid == getpid() ? 1 : 0;
    char message[1 + sizeof f];
    message[0] = 'C';
    std::memcpy(message + 1, &f, sizeof f);
    if (gReportTo >= 0)
        send(gReportTo, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Dies of it, as it would have: the handler was reset on entry, and the
    // signal is delivered again on return.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void reportFatalSignals(int fd) {
    gReportTo = fd;
    // Its own stack, so that an overflow of the decoding's is reported too.
    static char stack[1 << 16];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = reportFatal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatal)
        sigaction(signal, &action, nullptr);
}

// All `size` bytes from `offset`, or false.
bool readAt(int fd, std::int64_t offset, void* into, std::size_t size) {
    std::size_t got = 0;
    return vxReadAt(fd, offset, into, size, &got) && got == size;
}

// The answer is "S" alone, or "E", a four-byte length in the machine's own byte order and that
// many bytes of text. decode() reads it in the same order.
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
void serve(int fd, void* shared, std::size_t frameBytes, VxlDicomFrameDecoder decode) {
    std::string loadWhy;
    if (decode == nullptr)
        decode = vxlLoadDicomFrameDecoder(&loadWhy);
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
    // Killed, not asked to end: a process that is stopped or stuck would
    // not hear the request, and the import must not wait on it.
    for (Process& p : processes_) {
        if (p.socket >= 0)
            ::close(p.socket);
        if (p.pid > 0) {
            kill(p.pid, SIGKILL);
            while (waitpid(p.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        munmap(p.shared, frameBytes_);
    }
}

void VxlDicomDecoders::setTimeLimit(std::chrono::milliseconds base, std::chrono::milliseconds perMiB) {
    base_ = base;
    perMiB_ = perMiB;
}

std::chrono::milliseconds VxlDicomDecoders::timeLimit() const {
    const double mib = static_cast<double>(frameBytes_) / (1 << 20);
    return base_ + std::chrono::milliseconds(static_cast<long long>(static_cast<double>(perMiB_.count()) * mib));
}

pid_t VxlDicomDecoders::pid(unsigned which) const {
    return which < processes_.size() ? processes_[which].pid : -1;
}

void VxlDicomDecoders::end(Process& p, bool timedOut, int fatal, int sender, bool own) {
    p.dead = true;
    ::close(p.socket);
    p.socket = -1;
    const std::string who = "the process decoding its frame (pid " + std::to_string(p.pid) + ")";
    if (timedOut)
        kill(p.pid, SIGKILL);
    // A process whose socket closed is on its way out; one that is not gone
    // within a few seconds (stopped as it died) is killed.
    int status = 0;
    pid_t got = 0;
    for (int wait = 0; wait < 300 && got == 0; ++wait) {
        got = waitpid(p.pid, &status, WNOHANG);
        if (got == 0)
            usleep(10000);
        else if (got < 0 && errno == EINTR)
            got = 0;
    }
    if (got == 0) {
        kill(p.pid, SIGKILL);
        while ((got = waitpid(p.pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    p.pid = -1;
    if (timedOut) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(timeLimit().count()) / 1000);
        p.why = who + " gave no answer within " + seconds + " s (stopped or stuck), and was ended";
    } else if (fatal != 0 && own) {
        p.why = fatal == SIGABRT ? kStopped
                                 : "GDCM cannot decode it (its decoding process died of " + signalName(fatal) +
                                       " on it: a broken file)";
    } else if (fatal != 0) {
        p.why = who + " was sent " + signalName(fatal) + " by process " + std::to_string(sender) +
                " and died of it: not a fault of the file";
    } else if (got > 0 && WIFSIGNALED(status)) {
        p.why = who + " was killed by " + signalName(WTERMSIG(status)) +
                " from outside vxl (a kill, or the system short of memory): not a fault of the file";
    } else if (got > 0 && WIFEXITED(status)) {
        p.why = who + " ended without an answer (status " + std::to_string(WEXITSTATUS(status)) + ")";
    } else {
        p.why = who + " ended without an answer";
    }
}

bool VxlDicomDecoders::start(unsigned count, std::int64_t frameBytes, std::string* why,
                             VxlDicomFrameDecoder decoder) {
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
                ::close(other.socket);
            // A signal ends the process plainly: what vxl does on one (its
            // output to clean up) is vxl's to do, not this copy's.
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
                std::signal(signal, SIG_DFL);
#ifdef __linux__
            // Nor does it outlive vxl, whatever ends vxl.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1)
                _exit(0);
#endif
            reportFatalSignals(ends[1]);
            // Whatever GDCM or an assertion prints is not vxl's to show.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            serve(ends[1], p.shared, frameBytes_, decoder);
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
        p.socket = ends[0];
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
    if (p.dead) {
        *why = vxlReason(path, p.why);
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeLimit();
    char kind = 0;
    // Read even when the request cannot be sent: a process that died
    // before it could hear it may have said why.
    const bool sent = sendAll(p.socket, message.data(), message.size());
    const Received got = receiveBy(p.socket, &kind, 1, sent ? deadline : Clock::now() + std::chrono::seconds(1));
    if (got == Received::Whole && kind == 'S') {
        std::memcpy(into, p.shared, frameBytes_);
        return true;
    }
    if (got == Received::Whole && kind == 'E') {
        std::uint32_t n = 0;
        std::string text;
        if (receiveBy(p.socket, &n, sizeof n, deadline) == Received::Whole && n < (1u << 16)) {
            text.resize(n);
            if (receiveBy(p.socket, &text[0], n, deadline) == Received::Whole) {
                *why = vxlReason(path, text);
                return false;
            }
        }
    }
    // A fatal signal's report, sent as the process died.
    Fatal fatal{0, 0, 0};
    const bool reported = got == Received::Whole && kind == 'C' &&
                          receiveBy(p.socket, &fatal, sizeof fatal, deadline) == Received::Whole;
    end(p, got == Received::Late, reported ? fatal.signal : 0, fatal.sender, fatal.own != 0);
    *why = vxlReason(path, p.why);
    return false;
}
