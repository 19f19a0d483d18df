#include "tracer/engine/lossstatistics.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {
double LogChoose(int64_t n, int64_t k)
{
    return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
}
} // namespace

double FewerAnswersPValue(int32_t received, int32_t sent, int32_t laterReceived, int32_t laterSent)
{
    if (sent <= 0 || laterSent <= 0)
        return 1.0;
    received = std::clamp(received, 0, sent);
    laterReceived = std::clamp(laterReceived, 0, laterSent);
    // Of all probes N, K were answered; the hop's `sent` of them are a draw without
    // replacement: P(X <= received) of the hypergeometric distribution.
    const int64_t n = int64_t(sent) + laterSent;
    const int64_t k = int64_t(received) + laterReceived;
    const int64_t low = std::max<int64_t>(0, k - laterSent);
    const double total = LogChoose(n, sent);
    double p = 0;
    for (int64_t x = low; x <= received; ++x)
        p += std::exp(LogChoose(k, x) + LogChoose(n - k, sent - x) - total);
    return std::min(p, 1.0);
}

} // namespace kv
