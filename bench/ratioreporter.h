#pragma once
// A console reporter that also prints, after the run, the ratio of one counter of
// each benchmark to the same counter of a reference benchmark of the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Ratio {
        std::string name, reference, counter; // counter "" = real time per iteration
        double target;                        // printed for comparison; 0 = none
    };
    explicit RatioReporter(std::vector<Ratio> ratios) : m_ratios(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::map<std::string, double>& values = m_values[r.benchmark_name()];
            values[""] = r.GetAdjustedRealTime();
            for (const auto& [key, counter] : r.counters)
                values[key] = counter.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratios (same run):\n");
        for (const Ratio& q : m_ratios) {
            const auto a = m_values.find(q.name), b = m_values.find(q.reference);
            if (a == m_values.end() || b == m_values.end() || !a->second.count(q.counter) ||
                !b->second.count(q.counter) || b->second[q.counter] == 0) {
                std::printf("  %s / %s: not measured\n", q.name.c_str(), q.reference.c_str());
                continue;
            }
            const double ratio = a->second[q.counter] / b->second[q.counter];
            std::printf("  %-40s / %-40s %s = %.2f", q.name.c_str(), q.reference.c_str(),
                        q.counter.empty() ? "time" : q.counter.c_str(), ratio);
            if (q.target > 0)
                std::printf("  (target <= %.2f: %s)", q.target, ratio <= q.target ? "met" : "NOT met");
            std::printf("\n");
        }
    }

private:
    std::vector<Ratio> m_ratios;
    std::map<std::string, std::map<std::string, double>> m_values;
};

} // namespace kvbench
