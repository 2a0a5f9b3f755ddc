/*
 * Serves one scripted body over loopback TCP from a background thread, one connection at a time.
 * The constructor opens the socket and starts Serve, which accepts a client, lets Answer handle
 * its single request and closes the connection. Answer records the Range header and then chooses
 * between a refused resume, a partial body and the full body, and may go silent on the first
 * connection. The recorded ranges are shared with the test under m_mutex. m_stop ends the thread:
 * Serve and Stall wait at most 100 ms per poll before looking at it again, so the destructor's
 * join returns.
 */
#include "fault_http.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool SendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a client that has gone into an error return; SIGPIPE would by default
        // end the test process. send may take just part of n, hence the loop.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string ReadRequest(int fd)
{
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        req.append(buf, static_cast<size_t>(n));
    }
    return req;
}

// Matches at the start of a header line and is case-sensitive. The 3 below skips CR, LF and the
// colon, so "Range: bytes=100-" gives "bytes=100-".
std::string HeaderValue(const std::string &req, const std::string &name)
{
    size_t pos = req.find("\r\n" + name + ":");
    if (pos == std::string::npos) {
        return "";
    }
    pos += name.size() + 3;
    while (pos < req.size() && req[pos] == ' ') {
        ++pos;
    }
    return req.substr(pos, req.find("\r\n", pos) - pos);
}

// Holds the connection open without sending until the client closes it.
void Stall(int fd, const std::atomic<bool> &stop)
{
    char buf[256];
    while (!stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) {
            return;
        }
    }
}

void RefuseResume(int fd, const FaultScript &script, size_t total)
{
    std::string head = "HTTP/1.1 " + std::to_string(script.resumeStatus) + " Scripted\r\n";
    if (script.resumeStatus == 416) {
        head += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
    }
    const std::string body(script.resumePage, 'e');
    head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    SendAll(fd, body.data(), body.size());
}

} // namespace

FaultServer::FaultServer(FaultScript script) : m_script(std::move(script))
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    listen(m_listen, 4);
    // The port was left at 0, so the kernel chose one; this asks which.
    socklen_t len = sizeof(addr);
    getsockname(m_listen, reinterpret_cast<struct sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because Serve uses m_listen at once.
    m_thread = std::thread([this] { Serve(); });
}

FaultServer::~FaultServer()
{
    m_stop = true;
    // Joined before the close, since the thread polls m_listen until it ends.
    m_thread.join();
    close(m_listen);
}

std::vector<std::string> FaultServer::Ranges()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranges;
}

void FaultServer::Serve()
{
    bool bFirst = true;
    while (!m_stop) {
        struct pollfd p = {m_listen, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        Answer(fd, bFirst);
        bFirst = false;
        close(fd);
    }
}

void FaultServer::Answer(int fd, bool bFirst)
{
    const std::string req = ReadRequest(fd);
    const std::string range = HeaderValue(req, "Range");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ranges.push_back(range);
    }
    size_t offset = 0;
    if (range.rfind("bytes=", 0) == 0) {
        // stoul stops at the dash: "bytes=400-" gives 400.
        offset = std::stoul(range.substr(6));
    }
    const std::string &body = m_script.body;
    const size_t total = body.size();
    std::string head;
    if (offset > 0 && m_script.resumeStatus != 206) {
        RefuseResume(fd, m_script, total);
        return;
    }
    // With a body of 1000 bytes, offset 400 gives "bytes 400-999/1000" and a length of 600; offset
    // 1000 takes the other branch and gets the whole body from the start.
    if (offset > 0 && offset < total) {
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) + "-" +
               std::to_string(total - 1) + "/" + std::to_string(total) + "\r\n";
    } else {
        offset = 0;
        head = "HTTP/1.1 " + std::to_string(m_script.status) + " Scripted\r\n";
    }
    // Without this header the closing of the connection marks the end of the body.
    if (m_script.bContentLength) {
        head += "Content-Length: " + std::to_string(total - offset) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) {
        return;
    }
    size_t end = total;
    const bool bStall = bFirst && m_script.stallAfter != std::string::npos;
    if (bStall) {
        end = std::min(total, offset + m_script.stallAfter);
    }
    constexpr size_t CHUNK = 65536;
    for (size_t pos = offset; pos < end; pos += CHUNK) {
        if (!SendAll(fd, body.data() + pos, std::min(CHUNK, end - pos))) {
            return;
        }
    }
    if (bStall) {
        Stall(fd, m_stop);
    }
}
