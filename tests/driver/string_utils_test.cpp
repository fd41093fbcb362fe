/*
 * Tests the text and path helpers: code-page conversion between UTF-8, GBK and the locale charset,
 * splitting, replacing, folder and path queries, folder creation, case-blind compare and number
 * formatting. Most tests are tables whose rows are run under SCOPED_TRACE, so a failure names its
 * row. The folder tests each work in a fresh scratch folder from scratchDir and check the result
 * on disk with std::filesystem.
 */
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/CodePage.h"
#include "driver/StringUtils.h"

using namespace QUVA;
namespace fs = std::filesystem;

namespace {

// Each call empties and remakes a folder under DAVEDUDO_TEST_TMP; the process id in its name keeps
// test processes that run at once from sharing one.
std::string scratchDir(const std::string& name) {
    fs::path dir = fs::path(DAVEDUDO_TEST_TMP) / "driver-strings" / (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

}  // namespace

TEST(CodePage, ConversionsStopAtNulAndKeepText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {std::string("ab\0cd", 5), "ab"},
        {std::string("\0x", 2), ""},
        {"C:/模型/a b.obj", "C:/模型/a b.obj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // Conversion stops at the first NUL, so "ab\0cd" gives "ab" and "\0x" gives "".
        EXPECT_EQ(convertCodePage(c.in, "UTF-8", "UTF-8"), c.out);
        // The input with its NUL tail must convert to GBK just as the bare prefix does, so the NUL
        // rule holds for a target other than UTF-8 too.
        EXPECT_EQ(convertCodePage(c.in, "UTF-8", "GBK"), convertCodePage(c.out, "UTF-8", "GBK"));
    }
}

TEST(CodePage, GbkRoundTripAndReplacements) {
    const std::string utf8 = "任务文件";
    const std::string gbk = "\xC8\xCE\xCE\xF1\xCE\xC4\xBC\xFE";
    EXPECT_EQ(convertCodePage(utf8, "UTF-8", "GBK"), gbk);
    EXPECT_EQ(convertCodePage(gbk, "GBK", "UTF-8"), utf8);
    // Malformed UTF-8 decodes to U+FFFD, which GBK cannot hold: "?".
    EXPECT_EQ(convertCodePage("a\xFF" "b", "UTF-8", "UTF-8"), "a\xEF\xBF\xBD" "b");
    // The malformed byte becomes one "?" here, the same count as the one U+FFFD that UTF-8 output
    // gets above.
    EXPECT_EQ(convertCodePage("a\xFF" "b", "UTF-8", "GBK"), "a?b");
    // A truncated sequence at the end still gives one replacement character.
    EXPECT_EQ(convertCodePage("a\xE4\xBB", "UTF-8", "UTF-8"), "a\xEF\xBF\xBD");
    // A character outside the target set.
    EXPECT_EQ(convertCodePage("x\xF0\x9F\x98\x80y", "UTF-8", "ISO-8859-1"), "x?y");
}

TEST(CodePage, SystemConversionsFollowTheLocaleCharset) {
    const std::string text = "路径 a.obj";
    // The ANSI helpers are expected to equal convertCodePage with systemCodePage() as the other
    // side.
    EXPECT_EQ(utf8ToAnsi(text), convertCodePage(text, "UTF-8", systemCodePage()));
    // The round trip is expected to give back the Chinese text, so the locale charset the test
    // runs under must hold these characters.
    EXPECT_EQ(ansiToUtf8(utf8ToAnsi(text)), text);
    EXPECT_EQ(utf8ToAnsi(""), "");
    // The NUL rule applies to the system conversions as well: "q\0r" gives "q".
    EXPECT_EQ(ansiToUtf8(std::string("q\0r", 3)), "q");
}

TEST(SplitString, Table) {
    struct Case {
        std::string text;
        std::string delimiter;
        std::vector<std::string> tokens;
    };
    // Empty tokens are dropped, so ",,," and "" add nothing. A delimiter of more than one
    // character is matched as a whole: "1,2, 3" split on ", " keeps "1,2" together.
    const std::vector<Case> cases = {
        {",,a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"1,2, 3", ", ", {"1,2", "3"}},
        {" ,x, , y", ", ", {"x", "y"}},
        {"a, ,b", ", ", {"a", ",b"}},
        {"abc", ",", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + "|" + c.delimiter);
        // The "kept" entry shows that splitString appends to the vector rather than clearing it.
        std::vector<std::string> out = {"kept"};
        splitString(c.text, out, c.delimiter);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(ReplaceAll, Table) {
    struct Case {
        std::string text, from, to, result;
    };
    // "aaa" with a to aa gives six a's, so the search resumes after each inserted text instead of
    // matching it again.
    const std::vector<Case> cases = {
        {"a\\b\\c", "\\", "/", "a/b/c"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"xyz", "q", "r", "xyz"},
        {"abab", "ab", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        replaceAll(s, c.from, c.to);
        EXPECT_EQ(s, c.result);
    }
}

TEST(GetDirectory, Table) {
    struct Case {
        const char* path;
        std::string folder;
    };
    // Null, empty input and a bare file name give "". A trailing separator is dropped before the
    // parent is taken, so "/work/" gives "/". Both '/' and '\\' count as separators, and a root
    // stays a root.
    const std::vector<Case> cases = {
        {nullptr, ""},
        {"", ""},
        {"/work/task.json", "/work"},
        {"/work/", "/"},
        {"/work", "/"},
        {"/", "/"},
        {"task.json", ""},
        {"a/b/c.obj", "a/b"},
        {"a\\b\\c.obj", "a\\b"},
        {"C:\\work\\task.json", "C:\\work"},
        {"C:\\work\\", "C:\\"},
        {"/data/模型 1/m.obj", "/data/模型 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(getDirectory(c.path), c.folder);
    }
}

// Existing folders and a trailing slash still give true. An existing regular file in the final
// place gives true, but a path that continues below a file gives false.
TEST(CreateDirectories, CreatesChainAndAcceptsExisting) {
    const std::string root = scratchDir("create");
    const std::string deep = root + "/a/模型 b/c";
    EXPECT_TRUE(createDirectories(deep.c_str()));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(createDirectories(deep.c_str()));
    EXPECT_TRUE(createDirectories((deep + "/").c_str()));

    const std::string file = root + "/file";
    std::ofstream(file) << "x";
    EXPECT_TRUE(createDirectories(file.c_str()));
    EXPECT_FALSE(createDirectories((file + "/below").c_str()));

    EXPECT_FALSE(createDirectories(nullptr));
    EXPECT_FALSE(createDirectories(""));
    EXPECT_TRUE(createDirectories("/"));
}

TEST(CreateDirectories, RelativePathStartsInCurrentFolder) {
    const std::string root = scratchDir("relative");
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is restored before the check,
    // whatever the call returned.
    fs::current_path(root);
    EXPECT_TRUE(createDirectories("rel/x"));
    fs::current_path(before);
    EXPECT_TRUE(fs::is_directory(root + "/rel/x"));
}

// Only the file's folder is made; the file itself is not created. A bare name with no folder part,
// empty input and null all give false.
TEST(EnsureFileDirectory, CreatesFolderOfFileOnce) {
    const std::string root = scratchDir("ensure");
    const std::string tile = root + "/0/1/2.b3dm";
    EXPECT_TRUE(ensureFileDirectory(tile.c_str()));
    EXPECT_TRUE(fs::is_directory(root + "/0/1"));
    EXPECT_FALSE(fs::exists(tile));
    EXPECT_TRUE(ensureFileDirectory(tile.c_str()));
    EXPECT_FALSE(ensureFileDirectory("tile.b3dm"));
    EXPECT_FALSE(ensureFileDirectory(""));
    EXPECT_FALSE(ensureFileDirectory(nullptr));
}

TEST(EnsureFileDirectory, ThreadsCreatingOneTreeAllSucceed) {
    const std::string root = scratchDir("threads");
    std::vector<std::thread> threads;
    std::vector<int> results(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // With t % 2, four threads share each of two branches below root/0, so the same
            // folders are created at once; each caller must still get true when another thread
            // made a folder first.
            std::string tile = root + "/0/" + std::to_string(t % 2) + "/x/" + std::to_string(t) + ".b3dm";
            results[t] = ensureFileDirectory(tile.c_str()) ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], 1) << t;
}

TEST(EqualsIgnoreCase, Table) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"JPG", "jpg", true},
        {"Png", "pNG", true},
        {"jpg", "jpeg", false},
        {"\xC0", "\xE0", false},   // bytes above 127 compare exactly
        {"\xC8\xCE", "\xC8\xCE", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + "|" + c.b);
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
    }
}

TEST(IsAbsolutePath, Table) {
    struct Case {
        std::string path;
        bool absolute;
    };
    // Absolute means a leading '/' or a single drive letter with a colon. A UNC-style "\\\\server"
    // path and a two-letter "ab:" are not absolute.
    const std::vector<Case> cases = {
        {"C:/x", true},   {"C:\\x", true}, {"/x", true},        {"\\\\server\\share", false},
        {"ab:\\c", false}, {"x", false},   {"./x", false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute);
    }
}

TEST(JoinAndToString, Table) {
    // joinPath always inserts '/', so a trailing slash on the first part gives a double slash.
    EXPECT_EQ(joinPath("/a/", "b"), "/a//b");
    EXPECT_EQ(joinPath("a", "b.png"), "a/b.png");
    EXPECT_EQ(toString(-3), "-3");
    EXPECT_EQ(toString(0), "0");
    // INT_MIN and SIZE_MAX are edge cases for formatting; the SIZE_MAX text assumes a 64-bit
    // size_t.
    EXPECT_EQ(toString(INT_MIN), "-2147483648");
    EXPECT_EQ(toString(SIZE_MAX), "18446744073709551615");
    EXPECT_EQ(toString(static_cast<size_t>(1234567)), "1234567");
}
