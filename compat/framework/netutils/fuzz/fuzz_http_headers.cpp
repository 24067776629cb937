// Fuzzes the client's reading of a server's header lines: a loopback server
// of this program answers each request with a status line and then the
// input as it stands (header lines, perhaps a blank line and a body), and
// closes. Whatever libcurl hands the header callback, the request ends with
// one report, and a header the response keeps has a name without a colon
// and a name and value without surrounding blanks (a name of blanks alone
// is kept, empty).
#include <fennic/http/HttpClientListener.h>
#include <fennic/http/MultiHttpClient.h>
#include <fennic/http/Request.h>
#include <fennic/netutils/NetUtilsFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace fennic::http;

namespace {

// The server: one connection at a time, each answered with `answer`.
class RawServer {
public:
    RawServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    int port() const { return port_; }
    void setAnswer(std::string answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string request;
            char buffer[1024];
            ssize_t got;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, size_t(got));
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

class Waiter : public HttpClientListener {
public:
    void onRequestFailure(int, int) override { finish(Response()); }
    void onResponseReceived(Response response) override { finish(std::move(response)); }
    void onProgressUpdated(int, double, double) override {}

    Response await() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A report must come; a minute without one is a hang.
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; }))
            std::abort();
        done_ = false;
        return std::move(response_);
    }

private:
    void finish(Response response) {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = std::move(response);
        done_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    Response response_;
};

bool trimmed(const std::string& text) {
    const std::string_view blanks = " \t\r\n";
    return text.empty() || (blanks.find(text.front()) == std::string_view::npos &&
                            blanks.find(text.back()) == std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RawServer server;
    static fennic::netutils::NetUtilsFactory factory;
    static std::shared_ptr<MultiHttpClient> client = factory.createMultiHttpClient();
    static auto waiter = std::make_shared<Waiter>();

    server.setAnswer("HTTP/1.1 200 OK\r\n" +
                     std::string(reinterpret_cast<const char*>(data), size) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto request = std::make_shared<Request>("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    request->useSystemProxy(false);
    request->setListener(waiter);
    int id = -1;
    if (client->queueRequest(request, &id) != 0)
        std::abort();
    const Response response = waiter.get()->await();
    if (response.headers)
        for (const auto& [name, value] : *response.headers)
            if (name.find(':') != std::string::npos || !trimmed(name) || !trimmed(value))
                std::abort();
    return 0;
}
