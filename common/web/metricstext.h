#pragma once
// The text forms Prometheus scrapes: its own exposition format (version 0.0.4) and
// OpenMetrics 1.0 (which node_exporter's textfile collector and Prometheus's
// negotiated scrapes read). One writer for both, so a program states each family
// and its samples once.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

enum class MetricsFormat { Prometheus, OpenMetrics };

// The Content-Type of each form.
const char* MetricsContentType(MetricsFormat format);
// The form a scraper asks for in its Accept header: OpenMetrics when it names it.
MetricsFormat FormatForAccept(std::string_view accept);

enum class MetricType { Gauge, Counter, Histogram };

using MetricLabel = std::pair<std::string_view, std::string_view>;

class MetricsText {
public:
    MetricsText(std::string& out, MetricsFormat format) : m_out(out), m_format(format) {}

    // Starts a family: name without a counter's "_total" (it is added where each
    // form wants it), its help text, and its unit where the name ends in one
    // ("seconds").
    void Family(std::string_view name, MetricType type, std::string_view help, std::string_view unit = {});
    // One sample of the family begun last; label values are escaped here.
    void Sample(std::initializer_list<MetricLabel> labels, double value);
    void Sample(double value) { Sample({}, value); }
    // A histogram family's samples for one set of labels: a "_bucket" sample per
    // upper bound (counts[i] the observations at or below bounds[i], cumulative;
    // the bounds as BoundText writes them, made once), "+Inf" with count, then
    // "_sum" and "_count".
    void Histogram(std::initializer_list<MetricLabel> labels, const std::string* bounds, const uint64_t* counts,
                   size_t buckets, uint64_t count, double sum);
    static std::string BoundText(double bound);
    // A label written first on every sample from now on (a program that serves
    // several sources: "host"); an empty value writes none.
    void SetLeadingLabel(std::string_view name, std::string_view value)
    {
        m_leadingName.assign(name);
        m_leadingValue.assign(value);
    }
    // After the last family: OpenMetrics's "# EOF".
    void End();

private:
    // One sample line: the family's sample name with suffix, the labels and extra
    // (written last when its name is not empty).
    void Line(std::string_view suffix, std::initializer_list<MetricLabel> labels, MetricLabel extra, double value);

    std::string m_leadingName, m_leadingValue;
    std::string& m_out;
    const MetricsFormat m_format;
    std::string m_sampleName; // the family's name as its samples carry it
};

} // namespace kv
