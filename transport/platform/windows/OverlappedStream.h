// A HidStream over a HID interface opened for overlapped I/O: one whole report per ReadFile or
// WriteFile, each waited for on an event of its own with the caller's time-out, as the HID class
// driver moves reports. WakeReader sets a third event that a blocked read also waits on.
//
// Threads: Read on the transport's read thread only, Write on the write-queue thread only; the
// two may be outstanding together. WakeReader from any thread. The destructor runs once neither
// Read nor Write is in progress (the transport joins its reader first).
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_OVERLAPPED_STREAM_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_OVERLAPPED_STREAM_H

#include <atomic>
#include <memory>
#include <vector>

#include "HidPlatform.h"
#include "WinHandle.h"

namespace dmGantry {
namespace platform {
namespace windows {

class OverlappedStream : public HidStream {
public:
    // handle must have been opened with FILE_FLAG_OVERLAPPED; the stream owns it. Throws
    // std::runtime_error when one of the stream's events cannot be created.
    explicit OverlappedStream(UniqueHandle handle);
    // A read still outstanding is cancelled and its completion collected before the handle and
    // the buffer the driver writes into are released.
    ~OverlappedStream() override;

    OverlappedStream(const OverlappedStream&) = delete;
    OverlappedStream& operator=(const OverlappedStream&) = delete;

    // A read that times out stays outstanding at the driver, into the stream's own buffer, and
    // the next Read waits for that same read: no report is lost between two reads and no second
    // read is ever started over a pending one. Once a read has found the device gone (see
    // WinErrors.h), every later Read fails the same way at once, with the same code, unless
    // woken; the transport paces those failures itself.
    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override;
    // The report goes out as given (byte 0 is the report id). A write that times out is
    // cancelled and collected before this returns, so the caller's buffer is free again. Once a
    // read has found the device gone, a write fails at once as a refused call with that code,
    // and nothing is sent.
    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override;
    void WakeReader() override;
    bool SetNumInputBuffers(uint32_t count) override;

private:
    // One overlapped transfer: its record, its event and (for reads) the buffer it fills. Kept
    // on the heap so that a transfer the driver never gives back can be abandoned without
    // freeing memory the driver may still write.
    struct Transfer {
        OVERLAPPED record;
        UniqueHandle event;
        std::vector<uint8_t> buffer;
        bool pending = false;
    };

    IoResult StartRead(size_t capacity, bool& completedAtOnce);
    IoResult CollectRead(uint8_t* buffer, size_t capacity);
    // CancelIoEx, then wait for the driver to hand the transfer back. False if it never did.
    bool CancelAndCollect(Transfer& transfer, DWORD& transferred, DWORD& error);
    IoResult NoteGone(const IoResult& result, DWORD code);

    UniqueHandle handle_;
    UniqueHandle wake_;  // manual-reset, never reset: a wake-up lasts
    std::unique_ptr<Transfer> read_;
    std::unique_ptr<Transfer> write_;
    bool gone_ = false;  // reader thread only
    IoResult goneResult_;
    // The code of the read failure that found the device gone, 0 until then; the writer
    // thread reads it.
    std::atomic<DWORD> goneCode_{0};
};

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
