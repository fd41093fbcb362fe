#pragma once
// The run of a task over its inputs, with progress reporting and post-processing.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace QUVA {

// Runs a task whose "inputs" is a JSON array: reporter on `server` under `taskname`, one tiling
// configuration, each input loaded and tiled (folder entries expanded), then the post-processing.
// Every failure is logged or reported; none ends the process.
void runTask(const nlohmann::json& task, const std::string& server, const std::string& taskname);

}  // namespace QUVA
