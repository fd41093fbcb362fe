#pragma once
// A run's hold on its output folder: one run at a time writes into a folder, so that two runs
// never mix their tiles.
//
// The hold is an exclusive flock() on the lock file ".davedudo.lock" in the folder. The kernel
// drops it when the process ends in any way, so a lock file that a killed run left behind blocks
// nobody; a run that ends normally removes the file.

#include <string>
#include <sys/types.h>

#include "driver/FolderHandle.h"

namespace QUVA {

extern const char* const kOutputLockName;

class OutputLock {
public:
    enum class State { Held, InUse, Unavailable };

    OutputLock() = default;
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // Makes the folder when it is missing, then takes the lock without waiting. Held: this object
    // holds it until it is destroyed. InUse: another holder has it; holder() gives its process id
    // when known. Unavailable: no lock could be set up (the folder cannot be made or opened, or the
    // lock file cannot be made); reason() says why. A link in the lock file's place is replaced.
    State acquire(const std::string& folder);

    pid_t holder() const { return holder_; }
    const std::string& reason() const { return reason_; }

private:
    void release();

    FolderHandle folder_;
    int fd_ = -1;
    pid_t holder_ = 0;
    std::string reason_;
};

}  // namespace QUVA
