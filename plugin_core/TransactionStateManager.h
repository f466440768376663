// Where the page's thread meets the device library's threads for one transfer: the page's thread
// waits (at most 20 seconds) and the library's threads post the receiver's verdict.
// SetState may be called from any thread; WaitForCompletion and GetState run on the page's
// thread. The mutex is a leaf: it is taken after the device observer's lock, never before.
#ifndef QX_PLUGIN_CORE_TRANSACTION_STATE_MANAGER_H
#define QX_PLUGIN_CORE_TRANSACTION_STATE_MANAGER_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <unicode/unistr.h>

namespace qxplugin {

struct TransactionState {
    bool complete = false;
    bool succeeded = false;  // meaningful only when complete
    icu::UnicodeString message;
};

class TransactionStateManager {
public:
    // How long a transfer may take before the page is told it timed out.
    static constexpr long kTransferTimeoutMicroseconds = 20000000;

    TransactionStateManager();
    virtual ~TransactionStateManager();

    TransactionStateManager(const TransactionStateManager&) = delete;
    TransactionStateManager& operator=(const TransactionStateManager&) = delete;

    // Copies the state and wakes every waiter.
    void SetState(const TransactionState& state);

    // Blocks until the state is complete or 20 seconds (UTC clock, absolute deadline) have
    // passed; returns at once when it already is complete. GetState tells which it was.
    void WaitForCompletion();

    TransactionState GetState() const;

    // A failed receiver stays unusable until the next attach: posts `state` and marks the
    // failure so that later transfers are refused at once instead of reusing a verdict.
    void PostDeviceFailure(const TransactionState& state);

    // Starts a transfer of its own: the state becomes not complete, unless a receiver failure
    // is marked, in which case the state (that failure) is kept and false is returned.
    bool BeginTransfer();

    // Not complete, no failure marked (a fresh attach).
    void Reset();

private:
    mutable boost::mutex mutex_;
    boost::condition_variable completed_;
    TransactionState state_;
    bool deviceFailed_;
};

}  // namespace qxplugin

#endif
