// Runs a fuzz target's entry point over a fixed set of inputs when the build has no
// libFuzzer: empty input, every single byte, then pseudo-random buffers of growing size
// (a fixed seed, so every run feeds the same bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int b = 0; b < 256; b++) {
        uint8_t one = (uint8_t)b;
        LLVMFuzzerTestOneInput(&one, 1);
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<uint8_t> buf;
    for (long r = 0; r < rounds; r++) {
        state ^= state << 13; state ^= state >> 7; state ^= state << 17;
        size_t len = (size_t)(state % (r < rounds / 2 ? 64 : 4096));
        buf.resize(len);
        for (size_t i = 0; i < len; i++) {
            state ^= state << 13; state ^= state >> 7; state ^= state << 17;
            buf[i] = (uint8_t)state;
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz driver: %ld inputs run\n", rounds + 257);
    return 0;
}
