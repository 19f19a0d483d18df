#pragma once
// Text that comes from outside the program and is shown as it is (a process's name,
// which its process sets itself): every byte a terminal or a cell would act on
// instead of showing appears escaped, so a name can neither move the cursor, retitle
// the terminal nor hide the rows after it. Control characters (C0, DEL and the C1
// range) and bytes that are not UTF-8 appear as "\xNN", a backslash as "\\"; every
// other character, UTF-8 letters included, stays as it is.
#include <string>
#include <string_view>

namespace kv {

void AppendPrintable(std::string& out, std::string_view text);
std::string PrintableText(std::string_view text);

} // namespace kv
