// Preloaded into a tool by the output tests: the first time the tool names a
// file (link, linkat, rename), it is sent the signal VXL_STOP_SIGNAL gives,
// just before the name is given. That is the last moment an output is
// still being made, so what the signal leaves behind there is what it would
// leave at any earlier one.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void stopHere() {
    static bool done = false;
    const char* signal = std::getenv("VXL_STOP_SIGNAL");
    if (done || signal == nullptr)
        return;
    done = true;
    std::raise(std::atoi(signal));
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
    stopHere();
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int link(const char* from, const char* to) {
    stopHere();
    return real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    stopHere();
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
}

}  // extern "C"
