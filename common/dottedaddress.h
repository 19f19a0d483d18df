#pragma once
// The dotted-decimal text of an IPv4 address, as both programs show, copy and log it.
#include <cstdint>
#include <string>

namespace kv {

// "192.168.1.5" for a network-order address: the four bytes in memory order, each
// in decimal without leading zeros; 0 gives "0.0.0.0".
std::string DottedAddress(uint32_t networkAddr);

// The dotted-decimal text of a network-order address written at out (at least 15
// bytes); returns the end of the text. No terminating zero.
char* PutDotted(char* out, uint32_t networkAddr);
// The decimal text of value at out (at least 10 bytes); returns its end.
char* PutDecimal(char* out, uint32_t value);

} // namespace kv
