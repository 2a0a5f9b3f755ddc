// A scripted HTTP server on the sandbox's loopback for download tests: it
// serves one body, honours "Range: bytes=N-" with 206, and can stall, send
// no Content-Length, answer with another status or refuse the resume.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FaultScript {
    std::string body;
    int status = 200;
    bool bContentLength = true;
    // First connection only: send this many body bytes, then go silent
    // with the connection open until the client gives up.
    size_t stallAfter = std::string::npos;
    // A request with a Range gets this status; other than 206 it comes with
    // a page of resumePage bytes instead of the rest of the body
    // (416 also names the body's size, as servers do).
    int resumeStatus = 206;
    size_t resumePage = 0;
};

class FaultServer {
public:
    explicit FaultServer(FaultScript script);
    ~FaultServer();
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    int Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/Program.bin"; }
    // The Range header value of each request, "" when none was sent.
    std::vector<std::string> Ranges();

private:
    void Serve();
    void Answer(int fd, bool bFirst);

    FaultScript m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_ranges;
    std::thread m_thread;
};
