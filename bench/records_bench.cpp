// Reading a large list of game groups: the record reader against a DOM parse of the same bytes.
// Prints time per read and the peak of heap bytes held during one read of each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "models/records.hpp"

namespace {

// `g_live` holds the bytes currently allocated through the replaced `operator new`; `g_peak` holds
// the highest `g_live` seen since `peak_bytes` last reset it.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Each block is allocated 16 bytes larger, with the requested size stored at its start, and the
// caller gets the address just past that header; a request for 100 bytes mallocs 116 and adds 100
// to `g_live`.
void* counted_alloc(std::size_t size) {
    // A 16-byte header keeps the size for the matching delete and the alignment of new.
    auto* block = static_cast<unsigned char*>(std::malloc(size + 16));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    long long live = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = g_peak.load();
    // Raises `g_peak` only while `live` exceeds it; a failed exchange reloads `peak` with the
    // current value, so a concurrent allocation can never lower the recorded peak.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block + 16;
}

// Steps back over the 16-byte header to find the size recorded at allocation and subtracts it; a
// null pointer returns before touching either count.
void counted_free(void* p) {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - 16;
    g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(block)));
    std::free(block);
}

}  // namespace

// Replacing the global operators routes every heap allocation in the program through the counters;
// every delete form, the sized ones included, must go through `counted_free`, because each block
// starts 16 bytes before the pointer handed out.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// 20,000 groups, about 10 MB: localised names and descriptions as objects, social links as
// an object. Deterministic.
const std::string& groups_document() {
    static const std::string doc = [] {
        const char* langs[] = {"en", "de", "fr", "es", "pt-BR", "ru", "zh-CN", "ja"};
        std::string out = "[";
        unsigned seed = 12345;
        // A linear congruential generator with a fixed seed and wrapping unsigned arithmetic, so
        // the document is identical on every run.
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; i < 20000; ++i) {
            if (i) out += ",\n";
            out += "{\"id\":" + std::to_string(i + 1) + ",\"slug\":\"group-" + std::to_string(i) + "\",\"name\":{";
            for (int l = 0; l < 5; ++l) {
                if (l) out += ',';
                out += std::string("\"") + langs[l] + "\":\"Group " + std::to_string(i) + " " + langs[l] + "\"";
            }
            out += "},\"description\":{";
            for (int l = 0; l < 2; ++l) {
                if (l) out += ',';
                out += std::string("\"") + langs[l] + "\":\"Group " + std::to_string(i) +
                       " \\\"quoted\\\" \\u00e9 " + std::to_string(next() % 100000) + "\"";
            }
            // `cover_hash` is null when `i % 3 == 0` (groups 0, 3, 6, ...) and a string otherwise.
            out += "},\"icon_hash\":\"" + std::to_string(next()) + "abcdef0123456789\",\"cover_hash\":" +
                   (i % 3 ? "\"" + std::to_string(next()) + "fedcba\"" : std::string("null")) +
                   ",\"status\":\"published\",\"social_links\":{\"discord\":\"https://discord.example/" +
                   std::to_string(i) + "\"},\"requires_whitelist\":" + (i % 2 ? "true" : "false") + ",\"sort_order\":" +
                   std::to_string(i % 50) + ",\"online_count\":" + std::to_string(next() % 5000) +
                   ",\"is_online\":true,\"unknown_extra\":{\"nested\":[1,2,3,{\"deep\":\"value\"}]}}";
        }
        out += "]";
        return out;
    }();
    return doc;
}

// The peak of heap bytes held while `f` runs, above what was held before.
template <class F>
long long peak_bytes(F&& f) {
    // Resetting `g_peak` to the current live count excludes what was already held; with 5 MB held
    // before and a 35 MB peak, the result is 30 MB.
    long long before = g_live.load();
    g_peak.store(before);
    f();
    return g_peak.load() - before;
}

void BM_ReadGroupRecords(benchmark::State& state) {
    const std::string& doc = groups_document();
    for (auto _ : state) {
        auto groups = ostrel::models::read_json_list<ostrel::models::ApiGroup>(doc);
        // The size check matches the 20,000 groups the generator writes.
        if (!groups || groups->size() != 20000) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(groups);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    // The peak is taken from one extra read after the timed loop and reported in decimal megabytes
    // (bytes / 1e6).
    state.counters["peak_heap_MB"] = static_cast<double>(peak_bytes([&] {
                                         auto g = ostrel::models::read_json_list<ostrel::models::ApiGroup>(doc);
                                         benchmark::DoNotOptimize(g);
                                     })) /
                                     1e6;
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ReadGroupRecords)->Unit(benchmark::kMillisecond);

void BM_DomParse(benchmark::State& state) {
    const std::string& doc = groups_document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    // Measured the same way as the record reader, so the two `peak_heap_MB` counters compare
    // directly.
    state.counters["peak_heap_MB"] = static_cast<double>(peak_bytes([&] {
                                         auto v = nlohmann::json::parse(doc);
                                         benchmark::DoNotOptimize(v);
                                     })) /
                                     1e6;
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
