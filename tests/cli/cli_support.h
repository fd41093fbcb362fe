#pragma once
// Runs the built davedudo as a separate process and collects what it leaves behind: exit code,
// standard output, standard error and the INFO log (which holds every severity).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh scratch folder of this test process.
inline fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(DAVEDUDO_TEST_TMP) / ("cli-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string log;
};

enum class LogDir { Flag, Env, None };

class Process {
public:
    // args exclude the program; each folder of the run gets out.txt, err.txt and logs/.
    // The log folder logs/ is given by the glog flag, by glog's environment variable, or not at all
    // (then the log is read from the program's folder).
    Process(const fs::path& runDir, std::vector<std::string> args, LogDir logDir = LogDir::Flag,
            std::string program = DAVEDUDO_BINARY)
        : dir(runDir), logs(runDir / "logs") {
        fs::create_directories(logs);
        if (logDir == LogDir::Flag) args.insert(args.begin(), "--log_dir=" + logs.string());
        if (logDir == LogDir::None) logs = fs::path(program).parent_path();
        std::string logEnv = "GLOG_log_dir=" + logs.string();
        std::string outPath = (dir / "out.txt").string(), errPath = (dir / "err.txt").string();
        pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            unsetenv("GLOG_log_dir");
            unsetenv("GOOGLE_LOG_DIR");
            if (logDir == LogDir::Env) putenv(const_cast<char*>(logEnv.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }

    pid_t id() const { return pid; }

    bool running() {
        if (done) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) finishWith(status);
        return !done;
    }

    // Waits for the end (killing the process after `limit`) and collects its outputs.
    Result wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            finishWith(status);
            result.exitCode = -2;
        }
        result.out = readFile(dir / "out.txt");
        result.err = readFile(dir / "err.txt");
        for (const auto& entry : fs::directory_iterator(logs))
            if (entry.is_regular_file() && entry.path().filename().string().find(".log.INFO.") != std::string::npos)
                result.log += readFile(entry.path());
        return result;
    }

private:
    void finishWith(int status) {
        done = true;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
    fs::path logs;
    pid_t pid = -1;
    bool done = false;
    Result result;
};

inline Result run(const fs::path& runDir, std::vector<std::string> args, LogDir logDir = LogDir::Flag) {
    return Process(runDir, std::move(args), logDir).wait();
}

// The log lines of one severity letter (I, W, E) whose message ends with `text`.
inline bool logHas(const std::string& log, char severity, const std::string& text) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != severity) continue;
        size_t bracket = line.find("] ");
        if (bracket != std::string::npos && line.substr(bracket + 2) == text) return true;
    }
    return false;
}

// The error JSON text for a message.
inline std::string errorJson(const std::string& message) {
    return "{\n    \"error\": \"" + message + "\"\n}\n";
}

}  // namespace cli
