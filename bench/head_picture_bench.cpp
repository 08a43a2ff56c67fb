// The player head's picture work on a real skin: PNG decoding, the face with its hat, the
// enlargement to 128 by 128, PNG encoding and Base64, each alone and as one road.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/account/auth_head.hpp"
#include "platform/encoding.hpp"
#include "platform/image.hpp"

namespace {

// Reads the skin fixture once into a function-local static, so every benchmark decodes the same
// bytes and no file reading falls inside a timed loop.
const std::string& steve() {
    static const std::string bytes = [] {
        std::ifstream in(std::string(OSTREL_REAL_FIXTURES) + "/skins/steve.png", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }();
    return bytes;
}

void DecodeSkin(benchmark::State& state) {
    // Only `decode_image` is timed here, on the cached PNG bytes.
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::platform::decode_image(steve()));
}
BENCHMARK(DecodeSkin);

void HeadAndEnlarge(benchmark::State& state) {
    // The skin is decoded once before the loop, so only head extraction and the 128 by 128
    // nearest-neighbour enlargement are timed; `.value()` assumes the fixture decodes.
    const auto skin = ostrel::platform::decode_image(steve()).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrel::platform::resize_nearest(ostrel::commands::head_of_skin(skin), 128, 128));
}
BENCHMARK(HeadAndEnlarge);

void EncodeHead(benchmark::State& state) {
    const auto skin = ostrel::platform::decode_image(steve()).value();
    // The picture is built before the loop, so only the PNG encoding is timed.
    const auto picture = ostrel::platform::resize_nearest(ostrel::commands::head_of_skin(skin), 128, 128);
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::platform::encode_png(picture));
}
BENCHMARK(EncodeHead);

void WholePicture(benchmark::State& state) {
    // Each iteration repeats every step, from decoding to the data URL with its Base64 body, so
    // this time covers the other benchmarks' work plus Base64 and the string joins.
    for (auto _ : state) {
        const auto skin = ostrel::platform::decode_image(steve()).value();
        const auto picture = ostrel::platform::resize_nearest(ostrel::commands::head_of_skin(skin), 128, 128);
        benchmark::DoNotOptimize("data:image/png;base64," +
                                 ostrel::platform::base64_encode(ostrel::platform::encode_png(picture).value()));
    }
}
BENCHMARK(WholePicture);

}  // namespace

BENCHMARK_MAIN();
