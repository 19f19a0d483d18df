#pragma once
// The checks a file must pass before a program takes it as its own: settings and
// history are read only from a regular file of bounded size (a FIFO would make the
// start wait for a writer, a link to a device would be read without end), and,
// running as root, only from a file root owns, reached through no symbolic link of
// another user's, so nobody hands root a file of theirs by pointing XDG_CONFIG_HOME
// or a link at it. The same root rule holds for the programs Portlume runs.
#include <cstdint>
#include <string>

namespace kv {

extern const char* const kNotRegularText;  // "not a regular file"
extern const char* const kForeignLinkText; // "a symbolic link not owned by root, refused when running as root"
extern const char* const kForeignFileText; // "not owned by root, refused when running as root"

// Why the file at path may not be read as one of the program's own: "not a regular
// file", "Is a directory", "larger than 1 MiB", one of the root texts; empty when it
// may, and also when there is none (*exists then false).
std::string OwnFileProblem(const std::string& path, uint64_t maxBytes, bool* exists = nullptr);

// Running as root: why the file at path is not root's own (the file, or the link that
// is its last component); empty otherwise, and always for other users.
std::string RootOwnershipProblem(const std::string& path);

// The same for a file already open (after it was checked by name: what was opened is
// what is judged).
std::string OpenFileProblem(int fd, uint64_t maxBytes);

// Appends what fd holds from where it stands to its end (or to a read error) to out;
// false, out cut back to what it held, when that is more than maxBytes (a file that
// grew since it was looked at).
bool ReadAtMost(int fd, uint64_t maxBytes, std::string& out);

// "1 MiB", "64 KiB", "100 bytes".
std::string SizeText(uint64_t bytes);

} // namespace kv
