#pragma once
// The destination history file: one entry per line, most recent first, lines ended
// by CR LF when written; on reading a line ends at LF and a CR just before it is
// dropped. Empty lines are empty entries.
#include <string>
#include <vector>

namespace kv {

// Reads every entry of the file at path in file order. False when the file cannot
// be opened (the first run); a read error keeps the entries read so far.
bool LoadHistoryFile(const std::string& path, std::vector<std::string>& entries);

// Writes the entries, each followed by CR LF. The file is written beside the old one
// and renamed over it, so a failed write keeps the previous history. False on failure.
bool SaveHistoryFile(const std::string& path, const std::vector<std::string>& entries);

// Equality of history entries: whole text, letter case ignored.
bool SameHistoryEntry(const std::string& a, const std::string& b);

// Removes every entry equal to text and puts text at the top. An empty text
// changes nothing.
void AddHistoryEntry(std::vector<std::string>& entries, const std::string& text);

} // namespace kv
