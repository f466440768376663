// The transport of one receiver: owns its HID stream, reads whole input reports on a worker
// thread of its own and hands each (or each failure) to the delegate, and writes whole output
// reports for whoever calls Write. Reads wait at most 2000 ms, writes at most 500 ms; failures
// never leave the thread as exceptions but arrive as calls with an English message and a
// system error code (0 where there is none).
//
// A device that is gone fails every read at once. Those failures are passed on as fast as they
// come, so that the owner learns of the loss within moments, until the owner says it has
// reported it (NoticeFailureReported) or a bounded number of them came unreported; from then
// on each such failure is followed by a pause, so a dead device does not spin the worker. A
// read that succeeds ends the pausing.
//
// Threads: the worker calls the delegate, synchronously, with id -1. Write runs on the
// caller's thread (in this system the write queue's worker) and returns after the observer
// call; concurrent writers take turns. NoticeFailureReported may be called from any thread.
// Destruction interrupts the worker, wakes a read in progress (or ends a pause) and joins, so
// an idle transport goes promptly; no Write may be in progress then.
#ifndef QX_TRANSPORT_HID_THREAD_H
#define QX_TRANSPORT_HID_THREAD_H

#include <atomic>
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
    // The pause after each failure that did not wait (a time-out has waited already) once the
    // failure has been reported.
    static constexpr int kFailurePauseMilliseconds = 250;
    // Failures that did not wait, in a row, passed on without a pause while nobody reports
    // them; far more than the ten the protocol counts before it reports the receiver failed.
    static constexpr int kUnreportedFailuresBeforePausing = 100;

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

    // The owner has told its clients that this device failed or went: failures that do not
    // wait are paced from the next one on.
    void NoticeFailureReported();

private:
    enum class ReadOutcome { Report, Failed, TimedOut, Woken };
    ReadOutcome ReadReport(icu::UnicodeString& message, int32_t& code);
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
    std::atomic<bool> failureReported_{false};
};

}  // namespace dmGantry

#endif
