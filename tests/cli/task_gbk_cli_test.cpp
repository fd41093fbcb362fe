// Runs under a GBK system code page: printed lines and log lines in GBK, JSON text in UTF-8.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/task_server.h"
#include "driver/CodePage.h"

using namespace cli;
using nlohmann::json;

namespace {

std::string gbk(const std::string& utf8) { return QUVA::convertCodePage(utf8, "UTF-8", "GBK"); }

// A zh_CN.GBK locale built from glibc's sources into the scratch folder, set for child processes.
class GbkRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch("gbk-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::path locales = dir / "locales";
        fs::create_directories(locales);
        std::string command = "localedef -i zh_CN -f GBK '" + (locales / "zh_CN.GBK").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !fs::exists(locales / "zh_CN.GBK"))
            GTEST_SKIP() << "cannot build a GBK locale here";
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", "zh_CN.GBK", 1);
    }
    void TearDown() override {
        unsetenv("LOCPATH");
        unsetenv("LC_ALL");
    }
    fs::path dir;
};

}  // namespace

TEST_F(GbkRun, ErrorJsonIsUtf8WhileLogIsGbk) {
    Result r = run(dir / "run", {}, LogDir::Env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, errorJson("task 文件为空"));
    EXPECT_TRUE(logHas(r.log, 'E', gbk("task 文件为空") + ":")) << r.log;
}

TEST_F(GbkRun, PathsArePrintedInTheCodePage) {
    const std::string model = "/缺少 目录/模型.obj";   // UTF-8 in the task
    fs::path taskPath = dir / gbk("任务 文件.json");
    writeFile(taskPath, json({{"inputs", json::array({{{"file", model}}})},
                              {"output", {{"path", (dir / "out").string()}}}})
                            .dump());
    TestTaskServer server;
    const std::string name = gbk("报告");
    Result r = run(dir / "run", {"--task=" + taskPath.string(), "--taskserver=" + server.endpoint(),
                                 "--taskname=" + name});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, gbk("begin load file：") + gbk(model) + "\nbegin postprocess\n" +
                         errorJson("postProcess failed") + "finished postprocess\n");
    EXPECT_TRUE(logHas(r.log, 'W', "input config failed")) << r.log;
    EXPECT_TRUE(logHas(r.log, 'I', "task erver:" + server.endpoint() + ",taskname:" + name)) << r.log;
    // The task name reaches the server in UTF-8.
    std::vector<std::string> messages = server.waitFor(1, std::chrono::seconds(2));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(json::parse(messages.back()), json({{"name", "报告"}, {"status", 3}}));
}

// On a UTF-8 system a folder input may still hold names written elsewhere in GBK: the model found on
// disk is opened by the bytes of its name, never by a UTF-8 round trip of them.
TEST(ForeignNames, FolderInputWithAGbkNamedModelOnAUtf8System) {
    const fs::path dir = scratch("foreign-names");
    const std::string name = gbk("模型") + ".obj";   // not valid UTF-8
    const fs::path folder = dir / "models";
    const fs::path sample = fs::path(DAVEDUDO_SOURCE_DIR) / "samples" / "building";
    fs::create_directories(folder / "one");
    for (const auto& entry : fs::directory_iterator(sample)) {
        const std::string file = entry.path().filename().string();
        fs::copy_file(entry.path(), folder / "one" / (file == "building.obj" ? name : file));
    }
    const fs::path found = folder / "one" / name;
    writeFile(dir / "task.json",
              json({{"inputs", json::array({{{"file", folder.string()}, {"splitUnit", "octree"}}})},
                    {"output", {{"path", (dir / "out").string()}}}})
                  .dump());
    // A UTF-8 system code page for the run; the variables are put back afterwards.
    std::vector<std::pair<std::string, const char*>> saved;
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const char* old = std::getenv(variable);
        saved.emplace_back(variable, old ? strdup(old) : nullptr);
    }
    setenv("LC_ALL", "C.UTF-8", 1);
    Result r = run(dir / "run", {"--task=" + (dir / "task.json").string(), "--taskserver=tcp://127.0.0.1:1"});
    for (auto& [variable, old] : saved) {
        if (old) setenv(variable.c_str(), old, 1);
        else unsetenv(variable.c_str());
        std::free(const_cast<char*>(old));
    }
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("finsihed process,file:" + found.string() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "out" / "tileset.json"));
}
