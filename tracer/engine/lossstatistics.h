#pragma once
// Whether one hop answered fewer of its probes than a later hop by more than chance:
// the loss verdict's statistics, kept apart from the records they read.
#include <cstdint>

namespace kv {

// The confidence the loss verdict needs: over all the later hops a hop is compared
// with together, so a long path's many comparisons do not add up to a false verdict.
inline constexpr double kLossVerdictConfidence = 0.99;

// One-sided Fisher's exact test: the chance that a hop answering its probes exactly
// as often as the later hop answers at most `received` of its `sent` probes, given
// both hops' counts together. Small values say the hop answers less than the later
// one. 1 when either hop sent nothing, or the hop answered no smaller share.
double FewerAnswersPValue(int32_t received, int32_t sent, int32_t laterReceived, int32_t laterSent);

// The verdict for one of `comparisons` later hops: the p-value beats the confidence
// once it is divided among all of them (Bonferroni).
inline bool FewerAnswersBeyondNoise(double pValue, int comparisons)
{
    return comparisons > 0 && pValue * double(comparisons) < 1.0 - kLossVerdictConfidence;
}

} // namespace kv
