// Internal to the stand-in: what the control channel needs beyond the C API.
#pragma once

#include <string>
#include <vector>

namespace fakehid {

// "plugged=1 version=... " summary for the control channel.
std::string statusLine();
std::string toHex(const std::vector<unsigned char>& bytes);
// False on odd length or a non-hex digit.
bool fromHex(const std::string& text, std::vector<unsigned char>& bytes);

} // namespace fakehid
