// The thin client's end of the named streams, for tests and the simulator
// program dovrel-thinclient: opens the far end of a stream that a process of
// the desktop created (CreateStream), connects and disconnects it, sends
// blocks and waits for the blocks the desktop sends.
//
// A stream holds one thin client at a time. Blocks that arrive are kept in
// order until received (or handed to a handler as they arrive); a reader
// thread drains the connection all the time, so the desktop's sends never
// wait for the test, unless the test stops it (setReading).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vdi {

using Block = std::vector<uint8_t>;

// A desktop end as the thin client sees it.
struct StreamInfo {
    std::string name;
    int side = -1; // 1 receiving, 0 sending; -1 when not known
    int mediaEngine = -1;
    int flags = -1;
};

class ThinClient {
public:
    enum class Connect {
        Connected,
        NoStream, // no desktop end appeared in time
        Busy,     // another thin client holds the stream
        Failed,   // the desktop end's process runs as another user, or an error
    };

    explicit ThinClient(std::string name);
    ~ThinClient();
    ThinClient(const ThinClient&) = delete;
    ThinClient& operator=(const ThinClient&) = delete;

    const std::string& name() const;

    // Connects to the desktop end, waiting up to `timeout` for the stream to
    // be created. Blocks still kept from an earlier connection are dropped.
    // Connected at once when already connected.
    Connect connect(std::chrono::milliseconds timeout);
    // Disconnects (the desktop sees the stream unavailable); kept blocks stay
    // receivable.
    void disconnect();
    // False once the desktop end went away or dropped the connection.
    bool isConnected() const;
    // Waits until the connection ends; false when it still stands.
    bool waitDisconnected(std::chrono::milliseconds timeout);
    // The desktop end's side and arguments, from its answer to the connect.
    StreamInfo desktopEnd() const;

    // Sends one block: 0, or ERROR_INVALID_PARAMETER (over 1 MiB),
    // ERROR_BROKEN_PIPE (not connected) or ERROR_TIMEOUT (the desktop end
    // took nothing within `timeout`).
    int send(const void* data, size_t size,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    int send(const Block& block) { return send(block.data(), block.size()); }
    // The next block, waiting up to `timeout`; nothing on time-out.
    std::optional<Block> receive(std::chrono::milliseconds timeout);
    // False: the reader takes no more bytes from the connection (after the
    // read it may be in), as a thin client that stops reading; once the
    // socket's buffers are full, the desktop's sends wait and time out.
    // True: it reads again. Every connect starts reading.
    void setReading(bool reading);
    // Hands every block to `handler` on the reader thread instead of keeping
    // it (null: keep them again). Set it while disconnected.
    void setHandler(std::function<void(const uint8_t* data, size_t size)> handler);

    // The desktop ends open now, by name.
    static std::vector<StreamInfo> list();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vdi
