// Password and export-file costs. One password check runs on the event-loop thread, so it must stay well under the
// 250 ms budget; its floor is a raw libargon2 call with the same parameters, measured in the same run. Decoding an
// exported workbook is compared with copying the same bytes.
#include "core/password/Base64.h"
#include "core/password/Password.h"

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBudgetMs = 250.0;
const std::string kPassword = "correct horse battery staple";

// The parameters actually written, read back from a stored form so the floor follows any change of them.
struct Params {
    std::uint32_t m = 0, t = 0, p = 0;
};

Params paramsOf(const std::string& stored) {
    Params params;
    std::sscanf(stored.c_str(), "$argon2id$v=19$m=%u,t=%u,p=%u", &params.m, &params.t, &params.p);
    return params;
}

double rawArgon2Ms(const Params& params) {
    static double median = [&] {
        std::vector<double> runs;
        const unsigned char salt[16] = {};
        unsigned char out[32];
        for (int i = 0; i < 7; ++i) {
            const auto start = Clock::now();
            argon2id_hash_raw(params.t, params.m, params.p, kPassword.data(), kPassword.size(), salt, sizeof salt, out,
                              sizeof out);
            runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return median;
}

// Absolute time, its share of the budget and, when the parameters match the floor's, the ratio to the floor.
void report(benchmark::State& state, double totalMs, const Params* sameAsFloor) {
    const double ms = totalMs / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["of_budget"] = ms / kBudgetMs;
    if (sameAsFloor) {
        state.counters["raw_ms"] = rawArgon2Ms(*sameAsFloor);
        state.counters["vs_raw"] = ms / rawArgon2Ms(*sameAsFloor);
    }
}

void BM_RawArgon2id(benchmark::State& state) {
    const Params params = paramsOf(orvessa::makeStoredForm(kPassword));
    const unsigned char salt[16] = {};
    unsigned char out[32];
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        argon2id_hash_raw(params.t, params.m, params.p, kPassword.data(), kPassword.size(), salt, sizeof salt, out,
                          sizeof out);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    report(state, totalMs, &params);
}

void BM_MakeStoredForm(benchmark::State& state) {
    const Params params = paramsOf(orvessa::makeStoredForm(kPassword));
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::string stored = orvessa::makeStoredForm(kPassword);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(stored);
    }
    report(state, totalMs, &params);
}

void BM_CheckPassword(benchmark::State& state) {
    const std::string stored = orvessa::makeStoredForm(kPassword);
    const Params params = paramsOf(stored);
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        bool ok = orvessa::checkPassword(kPassword, stored, true);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(ok);
    }
    report(state, totalMs, &params);
}

// The most a stored value may cost before it is refused as a hash: 256 MiB, one pass.
void BM_CheckPasswordLargestAccepted(benchmark::State& state) {
    const std::string stored =
        "$argon2id$v=19$m=262144,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA$mv+0L8nLUtvfXnkDHT9mGWzOU/F+1SsZUp+e7dqh09Y";
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        bool ok = orvessa::checkPassword("password", stored, true);
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(ok);
    }
    report(state, totalMs, nullptr);
}

// About 30 MB of base64 text, a workbook far larger than a real ledger export.
const std::string& exportText() {
    static const std::string text = [] {
        static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string t(30 * 1000 * 1000, 'A');
        std::uint32_t x = 12345;
        for (char& c : t) {
            x = x * 1103515245u + 12345u;
            c = kSymbols[(x >> 16) & 63];
        }
        return t;
    }();
    return text;
}

void BM_DecodeBase64_30MB(benchmark::State& state) {
    const std::string& text = exportText();
    for (auto _ : state) {
        orvessa::Base64Decoded decoded = orvessa::decodeBase64(text);
        if (!decoded.ok()) state.SkipWithError(decoded.error.c_str());
        benchmark::DoNotOptimize(decoded.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Floor: allocating the output and copying the input through it, which any decoder must at least do.
void BM_CopyFloor_30MB(benchmark::State& state) {
    const std::string& text = exportText();
    for (auto _ : state) {
        std::vector<unsigned char> out(text.size() / 4 * 3);
        std::memcpy(out.data(), text.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_CopyFloor_30MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64_30MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MakeStoredForm)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CheckPasswordLargestAccepted)->Unit(benchmark::kMillisecond)->Iterations(3);
