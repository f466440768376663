// Where the page's thread meets the device library's threads for one transfer: the page's thread
// waits (at most 20 seconds) and the library's threads post the receiver's verdict.
// SetState and PostDeviceFailure may be called from any thread; the other operations run on the
// page's thread. The mutex is a leaf: it is taken after the device observer's lock, never
// before.
#ifndef QX_PLUGIN_CORE_TRANSACTION_STATE_MANAGER_H
#define QX_PLUGIN_CORE_TRANSACTION_STATE_MANAGER_H

#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <unicode/unistr.h>

#include "dmGantry/Device.h"

namespace qxplugin {

struct TransactionState {
    bool complete = false;
    bool succeeded = false;  // meaningful only when complete
    icu::UnicodeString message;
    bool receiverFailed = false;  // the message is the receiver's failure, not its verdict
};

class TransactionStateManager {
public:
    // How long a transfer may take before the page is told it timed out.
    static constexpr long kTransferTimeoutMicroseconds = 20000000;

    TransactionStateManager();
    virtual ~TransactionStateManager();

    TransactionStateManager(const TransactionStateManager&) = delete;
    TransactionStateManager& operator=(const TransactionStateManager&) = delete;

    // Copies the state and wakes every waiter; ignored once the receiver of the transfer has
    // failed, so that a verdict arriving after the failure cannot undo it.
    void SetState(const TransactionState& state);

    // Blocks until the state is complete or 20 seconds (UTC clock, absolute deadline) have
    // passed; returns at once when it already is complete. GetState tells which it was.
    void WaitForCompletion();

    TransactionState GetState() const;

    // `device` failed and stays refused until the next attach. When it is the receiver of the
    // transfer being waited for, that transfer ends with `message`. A failure of any other
    // receiver leaves the transfer alone.
    void PostDeviceFailure(const boost::shared_ptr<dmGantry::Device>& device,
                           const icu::UnicodeString& message);

    // Starts a transfer of its own to `device`: the state becomes not complete. When that
    // receiver has failed, nothing starts: false, with the failure's sentence in `refusal`.
    bool BeginTransfer(const boost::shared_ptr<dmGantry::Device>& device,
                       icu::UnicodeString& refusal);
    // The transfer is over: failures from now on only mark their receiver.
    void EndTransfer();

    // Whether `device` has failed since the last attach.
    bool HasFailed(const boost::shared_ptr<dmGantry::Device>& device) const;

    // Not complete, no receiver marked failed (a fresh attach).
    void Reset();

private:
    bool HasFailedLocked(const boost::shared_ptr<dmGantry::Device>& device) const;

    mutable boost::mutex mutex_;
    boost::condition_variable completed_;
    TransactionState state_;
    // Weak, so that a receiver is never kept alive, nor released, from here; and a receiver
    // object that is gone can never be mistaken for a new one at the same address.
    std::vector<boost::weak_ptr<dmGantry::Device> > failed_;
    icu::UnicodeString failure_;            // the sentence refused adds get
    const dmGantry::Device* transferring_;  // the receiver of the transfer waited for, if any
    bool transferFailed_;                   // and it has failed
};

}  // namespace qxplugin

#endif
