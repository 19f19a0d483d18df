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
    // No smaller share answered: nothing to show, whatever the exact figure.
    if (int64_t(received) * laterSent >= int64_t(laterReceived) * sent)
        return 1.0;
    // Of all probes n, k were answered; the hop's `sent` of them are a draw without
    // replacement: P(X <= received) of the hypergeometric distribution. Below the
    // mode the terms shrink as x falls, so the sum stops once they no longer count
    // (a Watch's thousands of rounds cost a few terms, not thousands).
    const int64_t n = int64_t(sent) + laterSent;
    const int64_t k = int64_t(received) + laterReceived;
    const int64_t low = std::max<int64_t>(0, k - laterSent);
    double term = std::exp(LogChoose(k, received) + LogChoose(n - k, sent - received) - LogChoose(n, sent));
    double p = 0;
    for (int64_t x = received; x >= low; --x) {
        p += term;
        if (term < p * 1e-15 || x == low)
            break;
        // P(x - 1) / P(x) = x (n - k - sent + x) / ((k - x + 1)(sent - x + 1))
        term *= double(x) * double(n - k - sent + x) / (double(k - x + 1) * double(sent - x + 1));
    }
    return std::min(p, 1.0);
}

} // namespace kv
