#include "app/InfoModes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "driver/NumberText.h"
#include "driver/StringUtils.h"
#include "input/PropertyFile.h"

namespace QUVA {
namespace {

const char* const kFailureLine = R"({"error":"load or parse prp file failed"})";

void printFailure() { std::cout << kFailureLine << std::endl; }

// Floating-point numbers are written with at most 15 significant digits: a double read back from
// its "%.15g" text has that text as its shortest form, which is what the JSON library writes.
void roundFloats(nlohmann::json& value) {
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v)) value = fifteenDigits(v);
    } else if (value.is_structured()) {
        for (auto& item : value) roundFloats(item);
    }
}

// Compact form; a value that cannot be written as JSON gives the failure line instead.
void printLine(nlohmann::json value) {
    roundFloats(value);
    std::string text;
    try {
        text = value.dump();
    } catch (const nlohmann::json::exception&) {
        printFailure();
        return;
    }
    std::cout << text << std::endl;
}

}  // namespace

void printInputInfo(const std::string& pathAnsi) {
    const nlohmann::json property = {{"file", ansiToUtf8(pathAnsi)}};
    const std::shared_ptr<PropertyFile> file = PropertyFile::create(property);
    if (!file) {
        printFailure();
        return;
    }
    nlohmann::json info = file->info();
    info["status"] = "ok";
    printLine(info);
}

void printTaskPropertyInfo(const nlohmann::json& property) {
    if (!property.is_object()) {
        printFailure();
        return;
    }
    const std::shared_ptr<PropertyFile> file = PropertyFile::create(property);
    if (!file) {
        printFailure();
        return;
    }
    printLine(file->info());
}

}  // namespace QUVA
