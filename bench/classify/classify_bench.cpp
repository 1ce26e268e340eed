// Block ids per second: vek_share_classify as the server calls it, the
// block id preimage hashed through each SHA-256 compression path, the same
// preimage through OpenSSL, and the whole classification done with OpenSSL's
// hash. After the run, each figure is printed as a ratio to both OpenSSL
// interfaces on the bare preimage.
//
// Every iteration hashes a new nonce, as a server judging a stream of
// submissions would.
#include <openssl/sha.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "vek_layout.h"
#include "vek_sha256.h"
#include "vek_share_verify.h"
#include "vek_wire.h"

namespace {

struct Fixture {
    uint8_t block[kBlockHeaderSize + 64];
    uint8_t preimage[kBlockIdPreimageSize];
    uint8_t share_target[kTargetSize];
    uint8_t chain_target[kTargetSize];

    Fixture() {
        for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
        std::memcpy(preimage, kBlockIdDomain, kBlockIdDomainSize);
        std::memcpy(preimage + kBlockIdDomainSize, block, kBlockHeaderSize);
        // A typical difficulty: four zero bytes for a block, a tenth of that
        // for a share, so nearly every call takes the rejection path.
        std::memset(chain_target, 0xFF, sizeof chain_target);
        std::memset(chain_target, 0x00, 4);
        std::memcpy(share_target, chain_target, sizeof share_target);
        share_target[3] = 0x09;
    }

    uint8_t *preimage_nonce() { return preimage + kBlockIdDomainSize + kBlockNonceOffset; }
};

void BM_Classify(benchmark::State &state) {
    Fixture f;
    uint8_t id[kIdSize];
    uint64_t nonce = 0;
    for (auto _ : state) {
        int32_t r = vek_share_classify(f.block, sizeof f.block, nonce++, f.share_target,
                                       f.chain_target, id);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void digest_path(benchmark::State &state, sha256_compress_fn compress) {
    Fixture f;
    uint8_t id[kSha256DigestSize];
    uint64_t nonce = 0;
    for (auto _ : state) {
        store_be64(f.preimage_nonce(), nonce++);
        sha256_digest_with(compress, f.preimage, sizeof f.preimage, id);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sha256Portable(benchmark::State &state) {
    digest_path(state, sha256_compress_portable);
}

void BM_Sha256Shani(benchmark::State &state) {
    if (!sha256_shani_supported()) {
        state.SkipWithError("processor has no SHA extensions");
        return;
    }
    digest_path(state, sha256_compress_shani);
}

// SHA256(): OpenSSL's one-shot interface.
void BM_OpenSslOneShot(benchmark::State &state) {
    Fixture f;
    uint8_t id[SHA256_DIGEST_LENGTH];
    uint64_t nonce = 0;
    for (auto _ : state) {
        store_be64(f.preimage_nonce(), nonce++);
        SHA256(f.preimage, sizeof f.preimage, id);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}

// The init/update/final calls without SHA256()'s wrapper and context wipe:
// OpenSSL at its cheapest per message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSslContext(benchmark::State &state) {
    Fixture f;
    uint8_t id[SHA256_DIGEST_LENGTH];
    uint64_t nonce = 0;
    SHA256_CTX ctx;
    for (auto _ : state) {
        store_be64(f.preimage_nonce(), nonce++);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, f.preimage, sizeof f.preimage);
        SHA256_Final(id, &ctx);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}

// The whole classification done with OpenSSL's hash: the same preimage
// built from the block, then the same two comparisons.
void BM_OpenSslClassify(benchmark::State &state) {
    Fixture f;
    uint8_t preimage[kBlockIdPreimageSize];
    uint8_t id[SHA256_DIGEST_LENGTH];
    uint64_t nonce = 0;
    SHA256_CTX ctx;
    for (auto _ : state) {
        std::memcpy(preimage, kBlockIdDomain, kBlockIdDomainSize);
        std::memcpy(preimage + kBlockIdDomainSize, f.block, kBlockHeaderSize);
        store_be64(preimage + kBlockIdDomainSize + kBlockNonceOffset, nonce++);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, preimage, sizeof preimage);
        SHA256_Final(id, &ctx);
        int32_t r = std::memcmp(id, f.share_target, kIdSize) > 0   ? VEK_SHARE_REJECTED
                    : std::memcmp(id, f.chain_target, kIdSize) > 0 ? VEK_SHARE_QUALIFYING
                                                                   : VEK_SHARE_BLOCK;
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
#pragma GCC diagnostic pop

BENCHMARK(BM_Classify);
BENCHMARK(BM_Sha256Portable);
BENCHMARK(BM_Sha256Shani);
BENCHMARK(BM_OpenSslOneShot);
BENCHMARK(BM_OpenSslContext);
BENCHMARK(BM_OpenSslClassify);

// Keeps items/s per benchmark (the median when repetitions are asked for).
class RateReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> rates;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (run.error_occurred || it == run.counters.end()) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) rates[run.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &r = reporter.rates;
    double one_shot = r.count("BM_OpenSslOneShot") ? r["BM_OpenSslOneShot"] : 0;
    double context = r.count("BM_OpenSslContext") ? r["BM_OpenSslContext"] : 0;
    if (one_shot == 0 || context == 0) return 0;

    std::printf("\nSHA extensions on this processor: %s\n",
                sha256_shani_supported() ? "yes" : "no");
    std::printf("%-20s %14s %12s %12s\n", "block ids", "items/s", "/SHA256()", "/SHA256_CTX");
    for (const auto &[name, rate] : r)
        std::printf("%-20s %14.4g %11.3fx %11.3fx\n", name.c_str(), rate, rate / one_shot,
                    rate / context);
    return 0;
}
