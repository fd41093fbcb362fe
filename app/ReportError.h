#pragma once
// Failures of the task as a whole: a log line and the error JSON on standard output.

#include <string>

namespace QUVA {

// Logs "message:<task flag>" at ERROR (code page, unconverted) and prints {"error": message} in
// UTF-8, indented by 4 spaces, followed by a line end; flushes standard output.
void reportError(std::string message);

}  // namespace QUVA
