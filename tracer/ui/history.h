#pragma once
// The destination history file: one entry per line, most recent first, lines ended
// by CR LF when written; on reading a line ends at LF and a CR just before it is
// dropped. Empty lines are empty entries.
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// The history is read only from a regular file of at most this size (and, for root,
// one root owns): a FIFO, a link to a device or an endless file is refused, and a
// refused file is left as it is when the history is saved.
constexpr uint64_t kMaxHistoryBytes = 1u << 20;

// Reads every entry of the file at path in file order. False when there is no file
// (the first run: *why empty) or it was refused or could not be opened (*why says
// why: "not a regular file", "larger than 1 MiB", "Permission denied"); a read
// error keeps the entries read so far.
bool LoadHistoryFile(const std::string& path, std::vector<std::string>& entries, std::string* why = nullptr);

// Writes the entries, each followed by CR LF, as much of the newest as fits in
// kMaxHistoryBytes. The file is written beside the old one and renamed over it, so a
// failed write keeps the previous history. False on failure, *why then says why
// ("Permission denied", "No space left on device", "not a regular file").
bool SaveHistoryFile(const std::string& path, const std::vector<std::string>& entries, std::string* why = nullptr);

// Equality of history entries: whole text, letter case ignored.
bool SameHistoryEntry(const std::string& a, const std::string& b);

// Removes every entry equal to text and puts text at the top. An empty text
// changes nothing.
void AddHistoryEntry(std::vector<std::string>& entries, const std::string& text);

} // namespace kv
