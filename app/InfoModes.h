#pragma once
// The property-information modes of the command line: one compact JSON line on standard output.
// The caller ends the program with exit code 0 afterwards.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace QUVA {

// `inputinfo` mode: `pathAnsi` is the flag's value (system code page). Prints the property
// information with "status":"ok", or {"error":"load or parse prp file failed"}.
void printInputInfo(const std::string& pathAnsi);

// `info` mode: `property` is the task's "property" value (pass null when the task has none).
// Prints the property information of an object that loads, else {"error":"load or parse prp file failed"}.
void printTaskPropertyInfo(const nlohmann::json& property);

}  // namespace QUVA
