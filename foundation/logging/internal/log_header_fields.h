#pragma once

#include <map>
#include <string>

namespace zizi::internal {

// Fills the fields of the log's header block: "OS Name: ", "OS Version: ",
// "OS Locale: ", "Bit: ".
void CollectHeaderFields(std::map<std::string, std::string>& fields);

}  // namespace zizi::internal
