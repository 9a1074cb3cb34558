// Throughput of our digests, CRC-32 and AES-128 (ECB, CBC) beside OpenSSL's, on 1 KiB and
// 1 MiB buffers. OpenSSL is measured twice: as it runs on this machine (hardware paths such
// as AES-NI and SHA extensions) and with OPENSSL_ia32cap=0:0, which turns every optional
// instruction-set path off (its portable code). The second figure needs a fresh process,
// because OpenSSL reads the variable when it loads: the benchmark runs itself again with
// the variable set and reads that run's figures through a pipe.
//
// Usage: crypto_bench [seconds-per-measurement]   (default 0.25; best of 3 runs is kept)
// CRC-32 has no OpenSSL routine: zlib's crc32 (libz.so.1, loaded at run time) stands in.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TCVarnoCrypto.h"
#include "TVarnoCrypto.h"

namespace {

double gSeconds = 0.25;

// Best throughput in MB/s (10^6 bytes per second) of fn over len bytes.
double Measure(size_t len, const std::function<void()> &fn)
{
    using Clock = std::chrono::steady_clock;
    double best = 0;
    fn();  // warm-up
    for (int rep = 0; rep < 3; ++rep) {
        size_t iters = 0;
        auto start = Clock::now();
        double elapsed = 0;
        do {
            fn();
            ++iters;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < gSeconds);
        double mbps = (double)iters * (double)len / elapsed / 1e6;
        if (mbps > best) best = mbps;
    }
    return best;
}

volatile uint8_t gSink;

struct Row {
    std::string name;
    size_t len;
};

const size_t kSizes[] = {1024, 1024 * 1024};
const char *kAlgs[] = {"SHA-256", "SHA-1", "MD5", "CRC-32", "AES-128-ECB", "AES-128-CBC"};

typedef unsigned long (*ZlibCrc32)(unsigned long, const unsigned char *, unsigned int);

// OpenSSL's figure for one row (zlib's for CRC-32); 0 when unavailable.
double MeasureReference(const std::string &alg, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    const size_t len = in.size();
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    static const uint8_t iv[16] = {0};
    if (alg == "CRC-32") {
        void *z = dlopen("libz.so.1", RTLD_NOW);
        if (!z) return 0;
        auto crc = (ZlibCrc32)dlsym(z, "crc32");
        if (!crc) return 0;
        return Measure(len, [&] { gSink = (uint8_t)crc(0, in.data(), (unsigned)len); });
    }
    if (alg == "AES-128-ECB" || alg == "AES-128-CBC") {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, alg == "AES-128-ECB" ? EVP_aes_128_ecb() : EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        double r = Measure(len, [&] {
            int n = 0;
            EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv);  // same IV each call
            EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)len);
            gSink = out[0];
        });
        EVP_CIPHER_CTX_free(c);
        return r;
    }
    const EVP_MD *md = alg == "SHA-256" ? EVP_sha256() : alg == "SHA-1" ? EVP_sha1() : EVP_md5();
    return Measure(len, [&] {
        unsigned int n = 0;
        EVP_Digest(in.data(), len, out.data(), &n, md, nullptr);
        gSink = out[0];
    });
}

// Our module's figure for one row.
double MeasureOurs(const std::string &alg, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    const size_t len = in.size();
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    static const uint8_t iv[16] = {0};
    if (alg == "SHA-256") {
        CVarnoSHA256_CTX c;
        return Measure(len, [&] { CVarnoSHA256_Calc(&c, 0, in.data(), (uint32_t)len, out.data()); gSink = out[0]; });
    }
    if (alg == "SHA-1") {
        CVarnoSHA1_CTX c;
        return Measure(len, [&] {
            CVarnoSHA1_Init(&c);
            CVarnoSHA1_Update(&c, in.data(), (uint32_t)len);
            CVarnoSHA1_Final(&c, out.data());
            gSink = out[0];
        });
    }
    if (alg == "MD5") {
        CVarnoMD5_CTX c;
        return Measure(len, [&] {
            CVarnoMD5_Init(&c);
            CVarnoMD5_Update(&c, in.data(), (uint32_t)len);
            CVarnoMD5_Final(&c, out.data());
            gSink = out[0];
        });
    }
    if (alg == "CRC-32")
        return Measure(len, [&] { gSink = (uint8_t)CVarnoCRC32_Calc(in.data(), (uint32_t)len); });
    CVarnoAES_CTX c;
    aes_Init(&c, key, 16, 1);
    if (alg == "AES-128-ECB")
        return Measure(len, [&] {
            for (size_t off = 0; off < len; off += 16) aes_Block(&c, in.data() + off, out.data() + off);
            gSink = out[0];
        });
    return Measure(len, [&] { aes_CryptBuffer(&c, in.data(), (uint32_t)len, out.data(), iv, nullptr); gSink = out[0]; });
}

// The same AES work through the crypto class, as the rest of the system runs it.
double MeasureClass(const std::string &alg, const std::vector<uint8_t> &in)
{
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    static const uint8_t iv[16] = {0};
    TVarnoCrypto c;
    c.Config(TCA_AES, key, 16, 1);
    const int mode = alg == "AES-128-ECB" ? TCM_ECB : TCM_CBC;
    return Measure(in.size(), [&] {
        c.Compute(in.data(), (uint32_t)in.size(), mode, mode == TCM_CBC ? iv : nullptr, mode == TCM_CBC ? 16 : 0);
        gSink = c.DataResult.FileData[0];
    });
}

std::string Key(const std::string &alg, size_t len) { return alg + "/" + std::to_string(len); }

// Runs this program again with OPENSSL_ia32cap=0:0 and collects its "key value" lines.
std::map<std::string, double> RunPortableChild(const char *self)
{
    std::map<std::string, double> res;
    int fds[2];
    if (pipe(fds) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("OPENSSL_ia32cap", "0:0", 1);
        setenv("CRYPTO_BENCH_CHILD", "1", 1);
        char secs[32];
        snprintf(secs, sizeof(secs), "%g", gSeconds);
        execl("/proc/self/exe", self, secs, (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    char name[128];
    double v;
    while (f && fscanf(f, "%127s %lf", name, &v) == 2) res[name] = v;
    if (f) fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
    return res;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) gSeconds = atof(argv[1]) > 0 ? atof(argv[1]) : gSeconds;
    const bool child = getenv("CRYPTO_BENCH_CHILD") != nullptr;

    std::map<std::string, std::vector<uint8_t>> inputs;
    for (size_t len : kSizes) {
        std::vector<uint8_t> b(len);
        for (size_t i = 0; i < len; ++i) b[i] = (uint8_t)(i * 131 + 7);
        inputs[std::to_string(len)] = b;
    }
    std::vector<uint8_t> out(1024 * 1024 + 64);

    if (child) {
        for (const char *alg : kAlgs)
            for (size_t len : kSizes)
                printf("%s %.1f\n", Key(alg, len).c_str(), MeasureReference(alg, inputs[std::to_string(len)], out));
        return 0;
    }

    printf("crypto_bench: throughput in MB/s (10^6 bytes/s), best of 3 runs of %.2f s each\n", gSeconds);
    printf("OpenSSL %s; portable = OPENSSL_ia32cap=0:0, hw = this CPU's paths; CRC-32 reference = zlib\n\n",
           OpenSSL_version(OPENSSL_VERSION));
    std::map<std::string, double> portable = RunPortableChild(argv[0]);
    printf("%-12s %8s %10s %14s %8s %12s %12s\n", "algorithm", "size", "ours", "ref portable", "ratio", "ref hw",
           "ours(class)");
    for (const char *alg : kAlgs) {
        for (size_t len : kSizes) {
            const auto &in = inputs[std::to_string(len)];
            double ours = MeasureOurs(alg, in, out);
            double hw = MeasureReference(alg, in, out);
            double port = portable.count(Key(alg, len)) ? portable[Key(alg, len)] : 0;
            std::string cls = "-";
            if (!strncmp(alg, "AES", 3)) {
                char b[32];
                snprintf(b, sizeof(b), "%.1f", MeasureClass(alg, in));
                cls = b;
            }
            printf("%-12s %8s %10.1f %14.1f %8.2f %12.1f %12s\n", alg, len == 1024 ? "1 KiB" : "1 MiB", ours, port,
                   port > 0 ? ours / port : 0.0, hw, cls.c_str());
            fflush(stdout);
        }
    }
    return 0;
}
