/*
 * Moves HID reports between a stream and the rest of the transport. A worker thread started by the
 * constructor reads in a loop and hands each report, timeout or failure to the delegate, while
 * writes run on the caller's thread and answer to an optional observer. Both directions share the
 * stream, but each has its own buffer, and only the write side takes the lock. The destructor
 * stops and joins the worker before it releases the stream, so no write may be running or still to
 * come by then.
 */
#include "HidThread.h"

#include <algorithm>
#include <cstring>

#include <boost/chrono/duration.hpp>

#include "dmGantry/ContractErrors.h"

namespace dmGantry {

using platform::IoResult;

// Ownership of the stream passes only on success. The checks run before the move, so when one
// throws the caller still holds the stream.
HidThread::HidThread(std::unique_ptr<platform::HidStream>&& stream, uint32_t readLength,
                     uint32_t writeLength, AsyncReadDelegate* delegate)
    : delegate_(delegate), readLength_(readLength), writeLength_(writeLength) {
    if (!stream) throw dbc::precondition_error("An invalid HID handle was passed to a HID thread.");
    if (!delegate) throw dbc::precondition_error("An invalid delegate was passed to a HID thread.");
    if (readLength == 0)
        throw dbc::precondition_error("The read packet size must be greater than zero.");
    if (writeLength == 0)
        throw dbc::precondition_error("The write packet size must be greater than zero.");
    writeBuffer_.assign(writeLength, 0);
    // One byte more than a report, so that a wrong length shows in either direction: with a
    // readLength of 65 the read asks for 66 bytes, and both 64 and 66 received are refused.
    readBuffer_.assign(static_cast<size_t>(readLength) + 1, 0);
    stream_ = std::move(stream);
    try {
        // Started last, because Run uses the stream and the read buffer at once.
        worker_ = boost::thread(&HidThread::Run, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws; the stream goes back
        // to the caller through the reference.
        stream = std::move(stream_);
        throw;
    }
}

HidThread::~HidThread() {
    // join is an interruption point for the calling thread too, and an interruption pending there
    // would throw out of the destructor.
    boost::this_thread::disable_interruption noInterruption;
    if (worker_.joinable()) {
        // Both calls are needed: the interruption ends a pause between failures, the wake ends a
        // read that is blocked in the stream.
        worker_.interrupt();
        stream_->WakeReader();
        worker_.join();
    }
    delegate_ = nullptr;
    stream_.reset();
}

// Called from other threads while the worker runs. The flag stays set until the next complete
// report clears it.
void HidThread::NoticeFailureReported() { failureReported_.store(true); }

void HidThread::Run() {
    icu::UnicodeString message;
    // Failures in a row; a report or a timeout starts the count again, but only a report also
    // clears failureReported_.
    int unreportedFailures = 0;
    for (;;) {
        boost::this_thread::interruption_point();
        int32_t code = 0;
        switch (ReadReport(message, code)) {
        case ReadOutcome::Report:
            unreportedFailures = 0;
            failureReported_.store(false);
            // Skips the report's first byte, the report ID, so the delegate gets readLength_ - 1
            // bytes. They lie in the buffer that the next read overwrites.
            delegate_->ReadAsyncCompleted(-1, readBuffer_.data() + 1,
                                          static_cast<int32_t>(readLength_ - 1));
            break;
        case ReadOutcome::Woken:
            // Only teardown wakes the reader, and the wake lasts: reading on would spin.
            return;
        case ReadOutcome::TimedOut:
            unreportedFailures = 0;
            delegate_->ReadAsyncFailed(-1, message, code);
            break;
        case ReadOutcome::Failed:
            delegate_->ReadAsyncFailed(-1, message, code);
            // Checked after the delegate has been told, so a notice given during that call already
            // counts. Without a notice, the first kUnreportedFailuresBeforePausing failures in a
            // row are retried at once and the one after them is the first to pause.
            if (failureReported_.load() || ++unreportedFailures > kUnreportedFailuresBeforePausing) {
                // An interruption point: teardown ends the pause at once.
                boost::this_thread::sleep_for(boost::chrono::milliseconds(kFailurePauseMilliseconds));
            }
            break;
        }
    }
}

HidThread::ReadOutcome HidThread::ReadReport(icu::UnicodeString& message, int32_t& code) {
    message.remove();
    code = 0;
    IoResult result = stream_->Read(readBuffer_.data(), readBuffer_.size(), kReadTimeoutMilliseconds);
    switch (result.outcome) {
    case IoResult::Completed:
        if (result.transferred == readLength_) return ReadOutcome::Report;
        message = "HID read failed to read an entire packet.";
        return ReadOutcome::Failed;
    case IoResult::CallFailed:
        code = result.code;
        message = "HID read operation failed.";
        return ReadOutcome::Failed;
    case IoResult::TimedOut:
        message = "HID read operation timeout expired.";
        return ReadOutcome::TimedOut;
    case IoResult::WaitFailed:
        code = result.code;
        message = "HID read operation wait failed.";
        return ReadOutcome::Failed;
    case IoResult::ResultFailed:
        code = result.code;
        message = "HID read result failed.";
        return ReadOutcome::Failed;
    case IoResult::Woken:
        return ReadOutcome::Woken;
    }
    // Reached only by an outcome that has no case above; it counts as a failure, so the buffer is
    // never passed on as a report.
    code = result.code;
    message = "HID read operation failed.";
    return ReadOutcome::Failed;
}

void HidThread::Write(const WriteRequest& request) { Write(request, nullptr); }

// A given observer is told exactly once, on the calling thread and with the lock released. A
// request without packets counts as completed.
void HidThread::Write(const WriteRequest& request, AsyncWriteObserver* observer) {
    // Checked before the first packet, so a refused request writes nothing. With a writeLength_ of
    // 65, packets of 64 bytes pass and 65 are refused; the constructor rules out 0, which would
    // wrap here.
    if (!request.packets.empty() && request.packetSize > writeLength_ - 1) {
        if (observer)
            observer->WriteAsyncFailed(
                request,
                icu::UnicodeString("A write request's packets are longer than a HID output report "
                                   "of this device can carry, so nothing was written."),
                0);
        return;
    }
    icu::UnicodeString message;
    int32_t code = 0;
    for (const boost::shared_array<char>& packet : request.packets) {
        // The first failure ends the request; the packets before it have already gone out.
        if (!WriteReport(packet.get(), request.packetSize, message, code)) {
            if (observer) observer->WriteAsyncFailed(request, message, code);
            return;
        }
    }
    if (observer) observer->WriteAsyncCompleted(request);
}

bool HidThread::WriteReport(const char* packet, uint32_t packetSize, icu::UnicodeString& message,
                            int32_t& code) {
    message.remove();
    code = 0;
    IoResult result;
    {
        // Held from filling the shared buffer until it is written, for one report at a time and
        // not for a whole request.
        boost::unique_lock<boost::mutex> guard(ioLock_);
        // Byte 0 keeps the zero from the constructor. With a writeLength_ of 65 and a packet of
        // 60, bytes 1 to 60 take the packet and 61 to 64 are cleared.
        if (packetSize) std::memcpy(writeBuffer_.data() + 1, packet, packetSize);
        // A short packet must not carry the tail of the report written before it.
        std::fill(writeBuffer_.begin() + 1 + packetSize, writeBuffer_.end(), 0);
        result = stream_->Write(writeBuffer_.data(), writeBuffer_.size(), kWriteTimeoutMilliseconds);
    }
    switch (result.outcome) {
    case IoResult::Completed:
        if (result.transferred == writeLength_) return true;
        message = "A HID write operation failed to write all of the data.";
        return false;
    case IoResult::TimedOut:
        message = "HID write operation timeout expired.";
        return false;
    case IoResult::WaitFailed:
        code = result.code;
        message = "HID write operation wait failed.";
        return false;
    case IoResult::ResultFailed:
        code = result.code;
        message = "A HID thread write operation failed to complete.";
        return false;
    // Neither returns here; both end in the general failure below.
    case IoResult::CallFailed:
    case IoResult::Woken:
        break;
    }
    code = result.code;
    message = "A HID thread write operation failed.";
    return false;
}

}  // namespace dmGantry
