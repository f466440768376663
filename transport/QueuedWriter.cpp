/*
 * Feeds write requests from many threads to one inner writer through a list and a worker. Enqueue
 * stores a copy and wakes Run, which picks the front entry under the lock, copies it out and
 * passes it to Send with the lock released. A limited request keeps its place in the list between
 * attempts, so those behind it wait until it is cancelled or used up.
 */
#include "QueuedWriter.h"

#include <exception>

#include "dmGantry/ContractErrors.h"

namespace dmGantry {

QueuedWriter::QueuedWriter(AsyncWriter* inner) : inner_(inner) {
    if (!inner_)
        throw dbc::precondition_error(
            "QueuedWriter construction failed because the AsyncWriter was NULL.");
    // Started in the body, when the mutex, condition and list declared after worker_ already exist
    // for Run to use.
    worker_ = boost::thread(&QueuedWriter::Run, this);
}

QueuedWriter::~QueuedWriter() {
    // join is an interruption point; without this, interrupting the destroying thread would make
    // the destructor throw.
    boost::this_thread::disable_interruption noInterruption;
    if (worker_.joinable()) {
        worker_.interrupt();
        worker_.join();
    }
    queue_.clear();
}

void QueuedWriter::Enqueue(const WriteRequest& request, AsyncWriteObserver* observer) {
    Entry entry(request, observer);
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        if (entry.first.maxAttempts == 0)
            queue_.push_front(std::move(entry));
        else
            queue_.push_back(std::move(entry));
    }
    wakeUp_.notify_one();
}

// An attempt that Run has already copied out still goes ahead, so the observer may be called after
// this returns.
void QueuedWriter::Cancel(int32_t messageId, uint16_t subId) {
    boost::unique_lock<boost::mutex> guard(lock_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->first.messageId == messageId && (subId == 0 || it->first.subId == subId)) {
            queue_.erase(it);
            return;
        }
    }
}

void QueuedWriter::Run() {
    for (;;) {
        Entry selected;
        {
            boost::unique_lock<boost::mutex> guard(lock_);
            while (queue_.empty()) wakeUp_.wait(guard);
            auto it = queue_.begin();
            while (it != queue_.end()) {
                WriteRequest& request = it->first;
                // With maxAttempts 3 the entry is sent with attempts 1, 2 and 3; the next pass
                // erases it and tries its successor.
                if (request.maxAttempts != 0 && request.attempts >= request.maxAttempts) {
                    it = queue_.erase(it);
                    continue;
                }
                ++request.attempts;
                break;
            }
            if (it == queue_.end()) continue;
            selected = *it;
            if (selected.first.maxAttempts == 0) queue_.erase(it);
        }
        Send(selected);
        boost::this_thread::sleep_for(boost::chrono::milliseconds(kPacingMilliseconds));
    }
}

void QueuedWriter::Send(const Entry& entry) {
    boost::this_thread::disable_interruption noInterruption;
    AsyncWriteObserver* observer = entry.second;
    // An exception that left the worker function would end the process, so it becomes an observer
    // call with code 0.
    try {
        inner_->Write(entry.first, observer);
    } catch (const std::exception& error) {
        if (observer)
            observer->WriteAsyncFailed(
                entry.first,
                icu::UnicodeString("An exception occurred while attempting to write to a device: ") +
                    icu::UnicodeString(error.what(), -1, icu::UnicodeString::kInvariant),
                0);
    } catch (...) {
        if (observer)
            observer->WriteAsyncFailed(
                entry.first,
                icu::UnicodeString("An unknown exception occurred while attempting to write to a device."),
                0);
    }
}

}  // namespace dmGantry
