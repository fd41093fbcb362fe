/*
 * Runs a reply server on its own thread for tests: the constructor binds a ZeroMQ REP socket to a
 * free loopback port and starts serve, which records each request under a mutex and answers "ok".
 * Tests read the records with messages or waitFor from their own thread. The destructor stops and
 * joins the thread before closing the socket, and the context is terminated last by its deleter.
 */
#pragma once
// A task server for tests: a ZeroMQ REP socket on an ephemeral loopback port that answers every
// message and keeps the texts it received.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.h>

class TestTaskServer {
public:
    TestTaskServer() : context(zmq_ctx_new(), &zmq_ctx_term) {
        socket = zmq_socket(context.get(), ZMQ_REP);
        int linger = 0;
        // Zero linger keeps close and context termination from waiting on unsent replies.
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        if (zmq_bind(socket, "tcp://127.0.0.1:*") == 0) {
            char buffer[256] = {};
            size_t size = sizeof(buffer);
            zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buffer, &size);
            // The port is chosen by the system, so the real endpoint is read back; if binding
            // fails it stays empty, and the tests check for that.
            boundEndpoint = buffer;
        }
        worker = std::thread([this] { serve(); });
    }

    // The socket is used only by the worker thread, so it is closed only after that thread has
    // ended.
    ~TestTaskServer() {
        stop = true;
        worker.join();
        zmq_close(socket);
    }

    const std::string& endpoint() const { return boundEndpoint; }

    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy, taken under the lock.
        return received;
    }

    // Waits until `count` messages arrived or the time is up.
    std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (messages().size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Returns whatever has arrived when the time runs out, even if that is fewer than count.
        return messages();
    }

private:
    void serve() {
        while (!stop) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            // The 20 ms timeout bounds how long stop waits to be seen.
            if (zmq_poll(&item, 1, 20) <= 0 || !(item.revents & ZMQ_POLLIN)) continue;
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, socket, 0) >= 0) {
                // Built with an explicit size, so zero bytes in the message are kept.
                std::string text(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(text);
                }
                // A REP socket must answer each request before it can receive the next.
                zmq_send(socket, "ok", 2, 0);
            }
            zmq_msg_close(&msg);
        }
    }

    // Declared first, so it is destroyed after everything else, once the socket is closed.
    std::unique_ptr<void, int (*)(void*)> context;
    void* socket = nullptr;
    std::string boundEndpoint;
    // Atomic because the destructor writes it while the worker thread reads it.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> received;
    std::thread worker;
};
