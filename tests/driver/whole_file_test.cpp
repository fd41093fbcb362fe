// Files written in one go: all of the file or none of it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "driver/WholeFile.h"

namespace fs = std::filesystem;

namespace {

fs::path freshDir(const std::string& name) {
    const fs::path dir = fs::path(DAVEDUDO_TEST_TMP) / "whole_file" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WholeFile, WritesReplacesAndRemovesOnFailure) {
    const fs::path dir = freshDir("cases");
    const std::string path = (dir / "a.txt").string();
    auto text = [](const std::string& t) { return [t](std::ostream& out) { out << t; }; };

    EXPECT_EQ(QUVA::writeWholeFile(path, false, text("first, longer")), QUVA::WholeFile::Written);
    EXPECT_EQ(QUVA::writeWholeFile(path, true, text("second")), QUVA::WholeFile::Written);
    EXPECT_EQ(readAll(path), "second");  // truncated, not overwritten in place

    // A writer that fails half way leaves no file.
    const auto failing = [](std::ostream& out) {
        out << "half";
        out.setstate(std::ios::failbit);
    };
    EXPECT_EQ(QUVA::writeWholeFile(path, false, failing), QUVA::WholeFile::Failed);
    EXPECT_FALSE(fs::exists(path));

    // A folder that does not exist: nothing is created.
    const std::string missing = (dir / "no" / "b.txt").string();
    EXPECT_EQ(QUVA::writeWholeFile(missing, false, text("x")), QUVA::WholeFile::NotOpened);
    EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
