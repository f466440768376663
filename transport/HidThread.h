// The transport of one receiver: owns its HID stream, reads whole input reports on a worker
// thread of its own and hands each (or each failure) to the delegate, and writes whole output
// reports for whoever calls Write. Reads wait at most 2000 ms, writes at most 500 ms; failures
// never leave the thread as exceptions but arrive as calls with an English message and a
// system error code (0 where there is none).
//
// Threads: the worker calls the delegate, synchronously, with id -1. Write runs on the
// caller's thread (in this system the write queue's worker) and returns after the observer
// call; concurrent writers take turns. Destruction interrupts the worker, wakes a read in
// progress and joins, so an idle transport goes promptly; no Write may be in progress then.
#ifndef QX_TRANSPORT_HID_THREAD_H
#define QX_TRANSPORT_HID_THREAD_H

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "AsyncIo.h"
#include "HidPlatform.h"

namespace dmGantry {

class HidThread : public AsyncWriter {
public:
    static constexpr int kReadTimeoutMilliseconds = 2000;
    static constexpr int kWriteTimeoutMilliseconds = 500;

    // Lengths are whole report lengths, report-id byte included. Throws dbc::precondition_error
    // for a null stream, a null delegate, a zero read length or a zero write length (checked in
    // that order); the stream then stays with the caller. Reading starts at once.
    HidThread(std::unique_ptr<platform::HidStream>&& stream, uint32_t readLength,
              uint32_t writeLength, AsyncReadDelegate* delegate);
    ~HidThread() override;

    HidThread(const HidThread&) = delete;
    HidThread& operator=(const HidThread&) = delete;

    void Write(const WriteRequest& request) override;
    // A request whose packetSize exceeds the write length minus one is refused as a whole:
    // nothing is written and the observer is told.
    void Write(const WriteRequest& request, AsyncWriteObserver* observer) override;

private:
    bool ReadReport(icu::UnicodeString& message, int32_t& code, bool& woken);
    bool WriteReport(const char* packet, uint32_t packetSize, icu::UnicodeString& message,
                     int32_t& code);
    void Run();

    boost::thread worker_;
    // Serializes writers: the write buffer holds exactly one report. Reads never take it, so a
    // read and a write may be outstanding together.
    boost::mutex ioLock_;
    AsyncReadDelegate* delegate_;
    std::unique_ptr<platform::HidStream> stream_;
    uint32_t readLength_;
    uint32_t writeLength_;
    std::vector<uint8_t> writeBuffer_;  // byte 0 is the report id, always 0
    // One byte longer than a report, so a report that is too long is seen as such.
    std::vector<uint8_t> readBuffer_;
};

}  // namespace dmGantry

#endif
