// libFuzzer target for the comma-separated property reader: any bytes either load or fail cleanly.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <glog/logging.h>

#include "input/PropertyFile.h"

namespace {

// The reader takes a path, so each input goes through one scratch file of this process.
const std::string& scratchPath() {
    static const std::string path = "/tmp/fuzz_property_" + std::to_string(::getpid()) + ".csv";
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
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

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
