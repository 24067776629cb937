// DovrelCommunication.h - the named stream component of the hosted desktop:
// message-oriented streams between a process in the desktop and the thin
// client, met by name. The settings agent and the integration library link
// the component and use only what is declared here.
//
// A stream is created for one side of the desktop's conversation with the
// thin client (1 receiving, 0 sending) and is available while the thin
// client's end of it is connected. One send() is one block at the far end,
// without framing added, also a block of 0 bytes; each block the thin
// client sends reaches the observers in one OnStreamData call.
//
// Threads: the component calls the observers on a delivery thread of its
// own, one per stream, one call at a time and in the order of the events;
// it holds none of its locks while an observer runs, so an observer may
// send, subscribe and unsubscribe from inside a call. isAvailable() and
// send() may be called from any thread at any time.
#ifndef DOVRELCOMMUNICATION_H
#define DOVRELCOMMUNICATION_H

#if defined(_WIN32)
#if defined(DOVRELCOMMUNICATION_BUILDING)
#define DOVRELCOMMUNICATION_API __declspec(dllexport)
#else
#define DOVRELCOMMUNICATION_API __declspec(dllimport)
#endif
#else
#define DOVRELCOMMUNICATION_API __attribute__((visibility("default")))
#endif

namespace DovrelCommunication {

class IStream;

// Implemented by the users of a stream.
class IStreamObserver {
public:
    // The thin client's end connected (true) or went away (false). Called on
    // each change only: subscribing reports nothing; ask isAvailable().
    virtual void OnStreamStateChange(IStream* stream, bool available) = 0;
    // One block the thin client sent; the bytes are valid during the call
    // only. `data` may be null when `length` is 0.
    virtual void OnStreamData(IStream* stream, const void* data, unsigned length) = 0;
    virtual ~IStreamObserver() {}
};

// A stream made by CreateStream and given back with ReleaseStream.
class IStream {
public:
    // Adds an observer (once; subscribing it again changes nothing). It is
    // called for the events that happen from now on.
    virtual void subscribe(IStreamObserver* observer) = 0;
    // Removes an observer. Returns once no call to it runs any more, except
    // when called from inside such a call on the stream's own thread, where
    // it returns at once (the running call is the last one).
    virtual void unsubscribe(IStreamObserver* observer) = 0;
    // True while the thin client's end of the stream is connected.
    virtual bool isAvailable() = 0;
    // Sends `length` bytes as one block: 0 when the block was handed to the
    // thin client's end, a non-zero error number otherwise (no thin client
    // connected, a block above the component's limit, or a far end that did
    // not take it within the component's bounded wait). A refused block
    // leaves the stream usable.
    virtual int send(const void* data, unsigned length) = 0;

protected:
    ~IStream() {}
};

} // namespace DovrelCommunication

// Creates the desktop's end of the stream `name`: side 1 receives, 0 sends;
// `mediaEngine` is 1 for the media engine's streams and `flags` always 1
// (both recorded by the component). 0 with the stream in `*stream`, a
// non-zero error number otherwise (then `*stream` is null).
DOVRELCOMMUNICATION_API int CreateStream(DovrelCommunication::IStream** stream, const char* name,
                                         int side, int mediaEngine, int flags);
// Gives a stream back: its observers are dropped, the thin client's end is
// disconnected and, once a running observer call has returned, no observer
// is called again. Called from inside an observer call on the stream's own
// thread it returns at once and the stream goes when that call returns.
DOVRELCOMMUNICATION_API void ReleaseStream(DovrelCommunication::IStream* stream);

#endif // DOVRELCOMMUNICATION_H
