#pragma once
// The copy format: a template turned into one text per hop record, used by the hop
// list's Copy and by the headless report.
#include "tracer/engine/hoptable.h"

#include <string>

namespace kv {

// %o hop, %h host name, %i address, %t average, %m minimum, %x maximum, %l loss,
// %r received, %s sent, %% a percent sign; \n a line feed. The last two characters
// are a backslash and the letter n, turned into a line feed only when expanded.
inline constexpr const char* kDefaultCopyFormat = "%o: %h[%i] Time=%tms (%m/%x) Loss=%l%% (%r/%s)\\n";

// Expands format for one record. A backslash before any other character emits that
// character; a percent sign before a character that is not a key emits both; a
// trailing lone backslash or percent sign is kept.
std::string ExpandCopyFormat(const std::string& format, const HopRecord& record);

} // namespace kv
