#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zizi {

// The names whose values never reach a log, in the order they are masked.
const std::vector<std::string>& MaskedElementNames();

// True when the message holds a sign-in token ("eyJ" and, after it, ".eyJ").
bool ContainsSignInToken(std::string_view message);

// Copies `message` into `text` with the value of every occurrence of each of
// `names` (lower case) replaced by "****", names matched in any letter case:
//   XML elements   <password>v</password>, <Password a="1">v</password >
//   JSON members   "password":"v", "password": 12, \"password\":\"v\"
//   arguments      --password=v, --password="v w"
// An element without a closing tag is masked to the end of the text (the
// message may have been cut). A closing tag before any opening tag, and
// empty values, are left alone. Only the values change.
void MaskCredentials(std::string_view message, const std::vector<std::string>& names,
                     std::string& text);

}  // namespace zizi
