/*
 * Appends metrics text to a string the caller owns, one family after another. Family writes the
 * header lines and stores the sample name, which every later sample line reuses until the next
 * Family call, so it has to come before Sample or Histogram. Both of those pass their values to
 * Line, which joins name, labels and number. End closes the text once all families are written.
 */
#include "common/web/metricstext.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kv {

namespace {

// Help texts escape backslash and line feed; label values the double quote too.
void AppendEscaped(std::string& out, std::string_view text, bool quotes)
{
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

// Whole numbers below 1e15 in magnitude take the integer path, which keeps the cast within int64_t
// and writes every digit: 1234567890 stays 1234567890, where "%.9g" would give 1.23456789e+09.
// Fractions keep nine significant digits, so 1/3 becomes 0.333333333. NaN and the infinities are
// tested first because they cannot be cast.
void AppendValue(std::string& out, double value)
{
    char text[32];
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "+Inf" : "-Inf";
    else if (value == std::floor(value) && std::fabs(value) < 1e15) // a count: the digits alone, at once
        out.append(text, size_t(std::to_chars(text, text + sizeof text, int64_t(value)).ptr - text));
    else
        out.append(text, size_t(std::snprintf(text, sizeof text, "%.9g", value)));
}

} // namespace

const char* MetricsContentType(MetricsFormat format)
{
    return format == MetricsFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                : "text/plain; version=0.0.4; charset=utf-8";
}

// A plain substring search: the name may stand anywhere in the header, and an empty or different
// header gives the Prometheus form.
MetricsFormat FormatForAccept(std::string_view accept)
{
    return accept.find("application/openmetrics-text") != std::string_view::npos ? MetricsFormat::OpenMetrics
                                                                                 : MetricsFormat::Prometheus;
}

void MetricsText::Family(std::string_view name, MetricType type, std::string_view help, std::string_view unit)
{
    // For a counter "reads", samples are named "reads_total" in both forms; the header lines say
    // "reads" in OpenMetrics and "reads_total" in Prometheus.
    m_sampleName.assign(name);
    if (type == MetricType::Counter)
        m_sampleName += "_total";
    // Prometheus's own form names a counter's family as its samples; OpenMetrics
    // without the suffix.
    const std::string_view family = m_format == MetricsFormat::OpenMetrics ? name : std::string_view(m_sampleName);
    m_out += "# HELP ";
    m_out += family;
    m_out += ' ';
    AppendEscaped(m_out, help, false);
    m_out += "\n# TYPE ";
    m_out += family;
    m_out += type == MetricType::Counter ? " counter\n" : type == MetricType::Histogram ? " histogram\n" : " gauge\n";
    if (m_format == MetricsFormat::OpenMetrics && !unit.empty()) {
        m_out += "# UNIT ";
        m_out += family;
        m_out += ' ';
        m_out += unit;
        m_out += '\n';
    }
}

void MetricsText::Sample(std::initializer_list<MetricLabel> labels, double value) { Line({}, labels, {}, value); }

std::string MetricsText::BoundText(double bound)
{
    char text[32];
    return std::string(text, size_t(std::snprintf(text, sizeof text, "%.9g", bound)));
}

void MetricsText::Histogram(std::initializer_list<MetricLabel> labels, const std::string* bounds,
                            const uint64_t* counts, size_t buckets, uint64_t count, double sum)
{
    // The counts are written as they come, without summing. Bounds 0.1 and 1 with counts 2 and 5
    // and a count of 6 give buckets 2, 5 and, for "+Inf", 6.
    for (size_t i = 0; i < buckets; ++i)
        Line("_bucket", labels, {"le", bounds[i]}, double(counts[i]));
    Line("_bucket", labels, {"le", "+Inf"}, double(count));
    Line("_sum", labels, {}, sum);
    Line("_count", labels, {}, double(count));
}

void MetricsText::Line(std::string_view suffix, std::initializer_list<MetricLabel> labels, MetricLabel extra,
                       double value)
{
    m_out += m_sampleName;
    m_out += suffix;
    // Braces appear only when there is a label to put in them; a bare sample is just name, space
    // and value.
    const bool leading = !m_leadingValue.empty();
    if (labels.size() > 0 || leading || !extra.first.empty()) {
        m_out += '{';
        bool first = true;
        if (leading) {
            m_out += m_leadingName;
            m_out += "=\"";
            AppendEscaped(m_out, m_leadingValue, true);
            m_out += '"';
            first = false;
        }
        for (const MetricLabel& l : labels) {
            if (!first)
                m_out += ',';
            first = false;
            m_out += l.first;
            m_out += "=\"";
            AppendEscaped(m_out, l.second, true);
            m_out += '"';
        }
        if (!extra.first.empty()) {
            if (!first)
                m_out += ',';
            m_out += extra.first;
            m_out += "=\"";
            // Not escaped, unlike the other values: Histogram passes bound texts or "+Inf" here,
            // which hold no quote, backslash or line feed when made by BoundText.
            m_out += extra.second;
            m_out += '"';
        }
        m_out += '}';
    }
    m_out += ' ';
    AppendValue(m_out, value);
    m_out += '\n';
}

void MetricsText::End()
{
    if (m_format == MetricsFormat::OpenMetrics)
        m_out += "# EOF\n";
}

} // namespace kv
