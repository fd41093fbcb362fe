// The reporting thread: status messages to the task server over a ZeroMQ REQ socket.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <zmq.h>

#include "driver/NumberText.h"
#include "driver/ProgressHelper.h"
#include "driver/StringUtils.h"

namespace QUVA {

namespace {

constexpr int kTimeoutMs = 100;
constexpr auto kReportInterval = std::chrono::milliseconds(500);

struct ZmqContextTerm {
    void operator()(void* context) const { zmq_ctx_term(context); }
};
struct ZmqSocketClose {
    void operator()(void* socket) const { zmq_close(socket); }
};
using ZmqContext = std::unique_ptr<void, ZmqContextTerm>;
using ZmqSocket = std::unique_ptr<void, ZmqSocketClose>;

// One reply buffer reused for every receive.
class ZmqMessage {
public:
    ZmqMessage() { zmq_msg_init(&msg); }
    ~ZmqMessage() { zmq_msg_close(&msg); }
    ZmqMessage(const ZmqMessage&) = delete;
    ZmqMessage& operator=(const ZmqMessage&) = delete;
    zmq_msg_t* get() { return &msg; }

private:
    zmq_msg_t msg;
};

// Whether a reply waits; false in `ok` when the socket could not be asked.
bool replyWaiting(void* socket, bool& ok) {
    int events = 0;
    size_t size = sizeof(events);
    ok = zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0;
    return ok && (events & ZMQ_POLLIN) != 0;
}

// One frame holding exactly the bytes of the text, no terminating NUL.
bool sendText(void* socket, const std::string& text) {
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, text.size()) != 0) return false;
    if (!text.empty()) std::memcpy(zmq_msg_data(&msg), text.data(), text.size());
    bool sent = zmq_sendmsg(socket, &msg, 0) >= 0;
    zmq_msg_close(&msg);
    return sent;
}

// Socket connected to the endpoint with the 100 ms time-outs; empty when ZeroMQ refuses.
ZmqSocket connectSocket(void* context, const std::string& endpoint) {
    ZmqSocket socket(zmq_socket(context, ZMQ_REQ));
    if (!socket) return socket;
    // Replies are never read: a larger one drops the connection instead of filling memory.
    const int64_t maxReply = 64 * 1024;
    zmq_setsockopt(socket.get(), ZMQ_MAXMSGSIZE, &maxReply, sizeof(maxReply));
    if (zmq_connect(socket.get(), endpoint.c_str()) != 0) return ZmqSocket();
    zmq_setsockopt(socket.get(), ZMQ_RCVTIMEO, &kTimeoutMs, sizeof(kTimeoutMs));
    zmq_setsockopt(socket.get(), ZMQ_SNDTIMEO, &kTimeoutMs, sizeof(kTimeoutMs));
    // An undelivered message must not hold up closing the context.
    int linger = 0;
    zmq_setsockopt(socket.get(), ZMQ_LINGER, &linger, sizeof(linger));
    return socket;
}

}  // namespace

std::string TaskReporter::statusJson() {
    int32_t snapStatus;
    bool stageOpen;
    std::string stageName;
    double stageFraction = 0;
    double total = 0;
    int64_t elapsedTicks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        snapStatus = status;
        stageOpen = current != nullptr;
        if (stageOpen) {
            stageName = current->name;
            stageFraction = current->step / current->stepcount;
        }
        // Within its range and never back: a viewer's progress bar must not jump back when the
        // shares of a level add up to more than 1 (more inputs than counted) or by rounding.
        total = std::min(1.0, std::max(totalPercentLocked(), reportedPercent));
        reportedPercent = total;
        elapsedTicks = nowTicks() - startTime;
    }
    nlohmann::json message;
    message["name"] = ansiToUtf8(taskname);
    message["status"] = snapStatus;
    if (stageOpen) message["stage"] = {{"name", ansiToUtf8(stageName)}, {"percent", fifteenDigits(stageFraction)}};
    if (snapStatus == 1)
        message["progress"] = {{"percent", fifteenDigits(total)},
                               {"duration", static_cast<int32_t>(elapsedTicks / 10000)}};
    return message.dump(4);
}

std::string TaskReporter::finalJson() {
    int32_t snapStatus;
    {
        std::lock_guard<std::mutex> lock(mutex);
        snapStatus = status;
    }
    nlohmann::json message;
    message["name"] = ansiToUtf8(taskname);
    message["status"] = snapStatus;
    return message.dump(4);
}

void TaskReporter::waitBetweenReports() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, kReportInterval, [this] { return !running; });
}

void TaskReporter::reportLoop(std::string endpoint) {
    // Named for debuggers and tools; ZeroMQ names its own threads "ZMQbg/...".
    pthread_setname_np(pthread_self(), "reporter");
    ZmqContext context(zmq_ctx_new());
    if (!context) {
        running = false;
        return;
    }
    ZmqSocket socket = connectSocket(context.get(), endpoint);
    if (!socket) {
        running = false;
        return;
    }
    ZmqMessage reply;
    // A REQ socket must take the reply to its last request before it can send again.
    bool awaitingReply = false;
    auto receive = [&] {
        if (zmq_recvmsg(socket.get(), reply.get(), 0) >= 0) awaitingReply = false;
    };
    try {
        while (running) {
            bool ok = false;
            if (!replyWaiting(socket.get(), ok) && ok && sendText(socket.get(), statusJson()))
                awaitingReply = true;
            if (replyWaiting(socket.get(), ok) || !ok) receive();
            waitBetweenReports();
        }
        // The final message only goes out once a reply still due has come in.
        if (awaitingReply) receive();
        if (!awaitingReply && sendText(socket.get(), finalJson())) {
            awaitingReply = true;
            receive();
        }
    } catch (...) {
        // Reporting never stops the run.
    }
    running = false;
}

}  // namespace QUVA
