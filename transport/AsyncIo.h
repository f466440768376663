// The interfaces between the HID transport, the queues and the protocol parser, and the
// outgoing request they pass around. Failures never cross threads as exceptions: they arrive
// as calls carrying an English message and a system error code (0 where there is none).
#ifndef QX_TRANSPORT_ASYNC_IO_H
#define QX_TRANSPORT_ASYNC_IO_H

#include <cstdint>
#include <vector>

#include <boost/shared_array.hpp>
#include <unicode/unistr.h>

namespace dmGantry {

// An outgoing message cut into packets, with the attributes the write queue works with.
// Copies are deep: every packet is copied into a new array.
struct WriteRequest {
    std::vector<boost::shared_array<char> > packets;  // each packetSize bytes
    uint32_t packetSize = 0;  // bytes of each packet that go into a report (output length - 1)
    int32_t messageId = 0;    // first cancel key
    uint16_t subId = 0;       // second cancel key: the frame's payload checksum
    int32_t attempts = 0;     // sends so far
    int32_t maxAttempts = 0;  // 0: send once; otherwise the resend limit
    int32_t tag = 0;          // carried along by the queue, read by nobody

    WriteRequest() = default;
    WriteRequest(const WriteRequest& other);
    WriteRequest& operator=(const WriteRequest& other);
    WriteRequest(WriteRequest&&) = default;
    WriteRequest& operator=(WriteRequest&&) = default;
};

// Told the outcome of one write; called on the writing thread.
class AsyncWriteObserver {
public:
    virtual void WriteAsyncFailed(const WriteRequest& request, const icu::UnicodeString& message,
                                  int32_t code) = 0;
    virtual void WriteAsyncCompleted(const WriteRequest& request) = 0;
    virtual ~AsyncWriteObserver() = default;
};

// Receives every read result; called on the reading thread, one call at a time. The data
// pointer is valid only during the call.
class AsyncReadDelegate {
public:
    virtual void ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) = 0;
    virtual void ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) = 0;
    virtual ~AsyncReadDelegate() = default;
};

// Writes every packet of a request in order on the caller's thread, then tells the observer.
class AsyncWriter {
public:
    virtual void Write(const WriteRequest& request) = 0;
    virtual void Write(const WriteRequest& request, AsyncWriteObserver* observer) = 0;
    virtual ~AsyncWriter() = default;
};

}  // namespace dmGantry

#endif
