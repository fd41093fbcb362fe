// libFuzzer target for the comma-separated property reader: any bytes either load or fail cleanly.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <glog/logging.h>

#include "input/PropertyFile.h"

namespace {

// The reader takes a path: each input goes into one anonymous in-memory file of this process,
// named through /proc, so that nothing is left behind however the fuzzer ends.
int scratchFile() {
    static const int fd = ::memfd_create("fuzz_property", MFD_CLOEXEC);
    return fd;
}

const std::string& scratchPath() {
    static const std::string path = "/proc/self/fd/" + std::to_string(scratchFile());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;   // every malformed input logs an error
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the encoding and which special columns are configured.
    const std::uint8_t options = data[0];
    const int fd = scratchFile();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (std::size_t done = 1; done < size;) {
        const ssize_t wrote = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done - 1));
        if (wrote <= 0) return 0;
        done += static_cast<std::size_t>(wrote);
    }

    nlohmann::json config = {{"file", scratchPath()}, {"encodeGBK", (options & 1) != 0}};
    if (options & 2) config["namefield"] = "name";
    if (options & 4) config["lonfield"] = "lon";
    if (options & 8) config["latfield"] = "lat";
    if (options & 16) config["altfield"] = "alt";

    const auto property = QUVA::PropertyFile::create(config);
    if (!property) return 0;
    (void)property->info().dump();
    for (const auto& entry : property->features) {
        for (std::uint32_t i = 0; i <= property->fields.size(); ++i) (void)property->getValue(entry.first, i).dump();
        (void)property->getMatrix(entry.first);
    }
    return 0;
}
