#include "OverlappedStream.h"

#include <cstring>
#include <stdexcept>

#include "HidClassLibrary.h"

#include "WinErrors.h"

namespace dmGantry {
namespace platform {
namespace windows {

namespace {

// How long a cancelled transfer may take to come back from the driver. A HID class driver
// completes a cancelled read at once; one that does not is abandoned rather than waited on
// forever, and its memory is never freed.
const DWORD kCancelCollectMilliseconds = 5000;

UniqueHandle ManualResetEvent(bool signalled) {
    return UniqueHandle(::CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr));
}

void PrepareRecord(OVERLAPPED& record, HANDLE event) {
    std::memset(&record, 0, sizeof record);
    record.hEvent = event;
    ::ResetEvent(event);
}

DWORD Milliseconds(int timeoutMs) { return timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : 0; }

}  // namespace

OverlappedStream::OverlappedStream(UniqueHandle handle)
    : handle_(std::move(handle)), wake_(ManualResetEvent(false)), read_(new Transfer), write_(new Transfer) {
    read_->event = ManualResetEvent(false);
    write_->event = ManualResetEvent(false);
    if (!wake_.Valid() || !read_->event.Valid() || !write_->event.Valid())
        throw std::runtime_error("The events of a HID stream could not be created.");
}

OverlappedStream::~OverlappedStream() {
    if (read_ && read_->pending) {
        DWORD transferred = 0;
        DWORD error = 0;
        if (!CancelAndCollect(*read_, transferred, error)) {
            // The driver still owns the record and the buffer: leave them to it.
            (void)read_.release();
        }
    }
}

bool OverlappedStream::SetNumInputBuffers(uint32_t count) {
    return ::HidD_SetNumInputBuffers(handle_.Get(), count) != FALSE;
}

void OverlappedStream::WakeReader() { ::SetEvent(wake_.Get()); }

bool OverlappedStream::CancelAndCollect(Transfer& transfer, DWORD& transferred, DWORD& error) {
    // CancelIoEx, not CancelIo: the transfer may have been started by another thread, and
    // CancelIo only reaches the calling thread's own.
    ::CancelIoEx(handle_.Get(), &transfer.record);
    if (::WaitForSingleObject(transfer.event.Get(), kCancelCollectMilliseconds) != WAIT_OBJECT_0) return false;
    transfer.pending = false;
    transferred = 0;
    error = 0;
    if (!::GetOverlappedResult(handle_.Get(), &transfer.record, &transferred, FALSE)) error = ::GetLastError();
    return true;
}

IoResult OverlappedStream::NoteGone(const IoResult& result, DWORD code) {
    if (result.outcome != IoResult::Woken && MeansDeviceGone(code)) {
        gone_ = true;
        goneResult_ = result;
        goneCode_.store(code);
    }
    return result;
}

IoResult OverlappedStream::StartRead(size_t capacity, bool& completedAtOnce) {
    completedAtOnce = false;
    Transfer& read = *read_;
    if (read.buffer.size() != capacity) read.buffer.assign(capacity, 0);
    PrepareRecord(read.record, read.event.Get());
    if (::ReadFile(handle_.Get(), read.buffer.data(), static_cast<DWORD>(capacity), nullptr, &read.record)) {
        read.pending = true;  // complete, but its result is still to be collected
        completedAtOnce = true;
        return CompletedIo(0);
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return NoteGone(MapIoFailure(IoStage::Call, error), error);
    read.pending = true;
    return CompletedIo(0);
}

IoResult OverlappedStream::CollectRead(uint8_t* buffer, size_t capacity) {
    Transfer& read = *read_;
    DWORD transferred = 0;
    const BOOL ok = ::GetOverlappedResult(handle_.Get(), &read.record, &transferred, TRUE);
    const DWORD error = ok ? 0 : ::GetLastError();
    read.pending = false;
    if (!ok) return NoteGone(MapIoFailure(IoStage::Result, error), error);
    const size_t count = transferred < capacity ? transferred : capacity;
    std::memcpy(buffer, read.buffer.data(), count);
    return CompletedIo(transferred);
}

IoResult OverlappedStream::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    if (buffer == nullptr || capacity == 0) return MapIoFailure(IoStage::Call, ERROR_INVALID_PARAMETER);
    const DWORD timeout = Milliseconds(timeoutMs);
    if (::WaitForSingleObject(wake_.Get(), 0) == WAIT_OBJECT_0) return WokenIo();
    // The transport paces these failures once the loss has been reported; waiting here would
    // only delay that report by a time-out per failure.
    if (gone_) return goneResult_;

    Transfer& read = *read_;
    if (read.pending && read.buffer.size() != capacity) {
        // A different capacity than the outstanding read's: that read cannot serve this call.
        DWORD transferred = 0;
        DWORD error = 0;
        if (!CancelAndCollect(read, transferred, error)) {
            (void)read_.release();
            read_.reset(new Transfer);
            read_->event = ManualResetEvent(false);
            if (!read_->event.Valid()) return MapIoFailure(IoStage::Call, ::GetLastError());
        }
    }
    if (!read_->pending) {
        bool completedAtOnce = false;
        const IoResult started = StartRead(capacity, completedAtOnce);
        if (!read_->pending) return started;
        if (completedAtOnce) return CollectRead(buffer, capacity);
    }

    HANDLE waits[2] = {read_->event.Get(), wake_.Get()};
    const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
    switch (waited) {
    case WAIT_OBJECT_0:
        return CollectRead(buffer, capacity);
    case WAIT_OBJECT_0 + 1: {
        DWORD transferred = 0;
        DWORD error = 0;
        if (!CancelAndCollect(*read_, transferred, error)) (void)read_.release();
        return WokenIo();
    }
    case WAIT_TIMEOUT:
        // The read stays outstanding; the next call waits for it.
        return TimedOutIo();
    default:
        return MapIoFailure(IoStage::Wait, ::GetLastError());
    }
}

IoResult OverlappedStream::Write(const uint8_t* report, size_t length, int timeoutMs) {
    if (report == nullptr || length == 0) return MapIoFailure(IoStage::Call, ERROR_INVALID_PARAMETER);
    // A transfer to a device known to be gone may never be given back before its time-out.
    const DWORD goneCode = goneCode_.load();
    if (goneCode != 0) return MapIoFailure(IoStage::Call, goneCode);
    Transfer& write = *write_;
    PrepareRecord(write.record, write.event.Get());
    if (!::WriteFile(handle_.Get(), report, static_cast<DWORD>(length), nullptr, &write.record)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return MapIoFailure(IoStage::Call, error);
        write.pending = true;
        switch (::WaitForSingleObject(write.event.Get(), Milliseconds(timeoutMs))) {
        case WAIT_OBJECT_0:
            break;
        case WAIT_TIMEOUT: {
            DWORD transferred = 0;
            DWORD cancelError = 0;
            if (!CancelAndCollect(write, transferred, cancelError)) {
                // The driver still reads the caller's report: nothing can make that safe
                // except waiting, so wait.
                ::WaitForSingleObject(write.event.Get(), INFINITE);
                write.pending = false;
                return TimedOutIo();
            }
            // Sent after all, in the moment between the time-out and the cancellation.
            if (cancelError == 0) return CompletedIo(transferred);
            return TimedOutIo();
        }
        default: {
            const IoResult failed = MapIoFailure(IoStage::Wait, ::GetLastError());
            DWORD transferred = 0;
            DWORD cancelError = 0;
            if (!CancelAndCollect(write, transferred, cancelError)) ::WaitForSingleObject(write.event.Get(), INFINITE);
            write.pending = false;
            return failed;
        }
        }
    }
    DWORD transferred = 0;
    const BOOL ok = ::GetOverlappedResult(handle_.Get(), &write.record, &transferred, TRUE);
    write.pending = false;
    if (!ok) return MapIoFailure(IoStage::Result, ::GetLastError());
    return CompletedIo(transferred);
}

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry
