#pragma once
// The copy format: a template turned into one text per hop record, used by the hop
// list's Copy and by the headless report.
#include "tracer/engine/hoptable.h"

#include <cstdint>
#include <span>
#include <string>

namespace kv {

// %o hop, %h host name, %i address, %t average, %m minimum, %x maximum, %l loss,
// %r received, %s sent, %% a percent sign; \n a line feed. The last two characters
// are a backslash and the letter n, turned into a line feed only when expanded.
// Beside them: %T average, %M minimum, %X maximum and %J jitter in microseconds, and
// %j the jitter in milliseconds with decimals. A figure without any reply is -1.
// %v gives "rate-limited" for a hop whose loss does not carry on, else nothing.
// %a the hop's AS number and %A its AS name, from the AS database
// (NetOwners::Shared()); nothing where it knows none.
inline constexpr const char* kDefaultCopyFormat = "%o: %h[%i] Time=%tms (%m/%x) Loss=%l%% (%r/%s)\\n";
// The default format with precise times: the same line with the jitter added.
inline constexpr const char* kLossNotForwardedText = "rate-limited";
inline constexpr const char* kDefaultPreciseCopyFormat =
    "%o: %h[%i] Time=%tms (%m/%x) Jitter=%jms Loss=%l%% (%r/%s)\\n";

// What a code is expanded from.
struct CopyFormatInput {
    const HopRecord& record;
    bool precise;          // %t, %m and %x with decimals
    bool lossNotForwarded; // %v says "rate-limited"
};

// One code of the copy format: how it is written, the Copy Format dialog's line for
// it, the words --help and the manual page give it, and its text for one record.
struct CopyFormatCode {
    const char* code;                              // "%o"; "\\n", the one escape, is listed but expanded apart
    const char* dialogText;                        // "Hop"
    const char* helpText;                          // "hop"
    bool added;                                    // beyond the dialog's two described columns
    std::string (*expand)(const CopyFormatInput&); // null for the escape
};

// Every code the copy format knows, in the order the dialog and the help list them;
// ExpandCopyFormat expands exactly these.
std::span<const CopyFormatCode> CopyFormatCodes();

// "%o hop, %h host, ..., \\n new line; %T ...": the codes as the help lists them.
std::string CopyFormatHelp();

// Expands format for one record. A backslash before any other character emits that
// character; a percent sign before a character that is not a key emits both; a
// trailing lone backslash or percent sign is kept. With precise times %t, %m and %x
// give milliseconds with decimals (PreciseMilliseconds) instead of whole ones.
std::string ExpandCopyFormat(const std::string& format, const HopRecord& record, bool precise = false,
                             bool lossNotForwarded = false);

// The format to expand with precise times: the default one gains the jitter, a
// format of the user's own stays as it is.
std::string PreciseCopyFormat(const std::string& format);

// Microseconds as milliseconds with three significant digits ("0.042", "1.27",
// "40.5"), whole milliseconds from 100 ms on ("123"); -1 (no value) gives "-1".
std::string PreciseMilliseconds(int64_t us);

} // namespace kv
