#pragma once

#include <string>
#include <vector>

namespace velna::config {

// True when `url` is an https address on exactly one of `hosts` (each "name"
// or "name:port", see service_hosts.h): the scheme is "https", the authority
// holds no user information, the host equals the listed name byte for byte,
// the port equals the listed one (443 when either leaves it out), and what
// follows the authority is empty or starts with "/", "?" or "#". Addresses
// with blanks, control characters or backslashes are refused, so a prefix
// trick such as "https://allowed.host.evil.example/" or
// "https://allowed.host@evil.example/" never passes.
bool IsHttpsUrlOnHost(const std::string& url, const std::vector<std::string>& hosts);

// True when `url` is an https address of the same form on any valid host.
bool IsHttpsUrl(const std::string& url);

}  // namespace velna::config
