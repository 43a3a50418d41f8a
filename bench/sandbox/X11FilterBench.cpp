// What the display proxy's request filter costs: a client's stream of
// typical requests (small drawing requests, property changes, a PutImage of
// a 256x256 picture in the long form now and then) through the filter, in
// pieces of 64 KiB as the proxy reads them; prints the throughput in MB/s
// and the time per request (medians of 7 runs).
// Run: build/bench/sandbox/bench_x11_filter

#include "sandbox/X11Filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kBig = 133;

std::string request(uint8_t major, uint32_t words, bool longForm = false)
{
    std::string out;
    out += static_cast<char>(major);
    out += '\0';
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    if (longForm) {
        put(0, 2);
        put(words, 4);
    } else {
        put(words, 2);
    }
    out.resize(static_cast<size_t>(words) * 4, '\x11');
    return out;
}

} // namespace

int main()
{
    // BigReqEnable, then 100 rounds of: 200 PolyFillRectangle, 50
    // ChangeProperty, 20 MapWindow, one 256 KiB PutImage.
    std::string stream = request(kBig, 1);
    size_t requests = 1;
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 200; ++i, ++requests)
            stream += request(70, 5);
        for (int i = 0; i < 50; ++i, ++requests)
            stream += request(18, 12);
        for (int i = 0; i < 20; ++i, ++requests)
            stream += request(8, 2);
        stream += request(72, 6 + 65536, true);
        ++requests;
    }
    std::vector<double> seconds;
    for (int run = 0; run < 7; ++run) {
        sandbox::x11::RequestFilter filter('l', kBig);
        std::string in, out;
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < stream.size(); at += 65536) {
            in.append(stream, at, 65536);
            if (!filter.feed(in, out)) {
                std::fprintf(stderr, "the filter refused the stream\n");
                return 1;
            }
            out.clear();
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("stream %.1f MB, %zu requests: %.0f MB/s, %.1f ns per request (median of 7)\n", static_cast<double>(stream.size()) / 1e6,
                requests, static_cast<double>(stream.size()) / 1e6 / median, median * 1e9 / static_cast<double>(requests));
    return 0;
}
