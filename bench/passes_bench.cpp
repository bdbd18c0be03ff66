// The three sweeps over the volume beside a memcpy of the same bytes, in
// bytes per second: a pass far slower than memcpy is doing more than one
// in-place sweep should.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "converter/converter.h"

namespace {

void fillVolume() {
    for (std::size_t i = 0; i < VX_VOLUME_SAMPLES; ++i)
        vxVolume[i] = static_cast<std::uint16_t>(i * 2654435761u >> 20);
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(sizeof vxVolume));
}

void BM_Memcpy(benchmark::State& state) {
    static std::vector<std::uint16_t> copy(VX_VOLUME_SAMPLES);
    fillVolume();
    for (auto _ : state) {
        std::memcpy(copy.data(), vxVolume, sizeof vxVolume);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_ByteOrderSwap(benchmark::State& state) {
    fillVolume();
    for (auto _ : state) {
        for (int s = 0; s < VX_ALTITUDE; ++s)
            vxSwapSliceFromBigEndian(vxVolume + static_cast<std::size_t>(s) * VX_SLICE_SAMPLES);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_Interpolate(benchmark::State& state) {
    fillVolume();
    for (auto _ : state) {
        vxInterpolateSlices();
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_Reduce(benchmark::State& state) {
    fillVolume();
    for (auto _ : state) {
        vxReduceIntensity();
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteOrderSwap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpolate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reduce)->Unit(benchmark::kMillisecond);

// The passes print their completion line on standard output each time; that
// goes to /dev/null, and the report to standard error.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
