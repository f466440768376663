/*
 * Ties each verdict to a range of observer marks. Queued appends a request, Acknowledged flags it,
 * and Attribute takes the oldest flagged request, if there is one, out of the queue and returns
 * the range. The undecided flag and its floor carry doubt from one verdict to the next, so what
 * Attribute returns depends on earlier verdicts as well as on the queue.
 */
#include "VerdictLedger.h"

#include <algorithm>

namespace dmGantry {

VerdictLedger::VerdictLedger() : undecided_(false), undecidedFloor_(0) {}


void VerdictLedger::Queued(uint16_t messageId, uint16_t payloadChecksum, uint64_t lastMark,
                           Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    if (requests_.size() >= kCapacity) requests_.pop_front();
    requests_.push_back(Request{messageId, payloadChecksum, lastMark, false, now});
}

void VerdictLedger::Acknowledged(uint16_t messageId, uint16_t payloadChecksum) {
    boost::unique_lock<boost::mutex> guard(lock_);
    for (Request& request : requests_) {
        // Skipping requests already flagged lets a second ack with the same id and checksum reach
        // the next matching request.
        if (request.acknowledged || request.messageId != messageId) continue;
        if (payloadChecksum != 0 && request.payloadChecksum != payloadChecksum) continue;
        request.acknowledged = true;
        return;
    }
}

// Attribute calls this with lock_ already held; the mutex is not recursive, so locking it again
// here would deadlock.
void VerdictLedger::ForgetUnacknowledged(Clock::time_point now) {
    const Clock::time_point limit = now - boost::chrono::seconds(kUnacknowledgedSeconds);
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                   [&](const Request& request) {
                                       return !request.acknowledged && request.queued < limit;
                                   }),
                    requests_.end());
}

VerdictLedger::Audience VerdictLedger::Attribute(Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    ForgetUnacknowledged(now);
    size_t waiting = 0;
    auto oldest = requests_.end();
    uint64_t newestUnacknowledged = 0;
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (!it->acknowledged) {
            newestUnacknowledged = std::max(newestUnacknowledged, it->lastMark);
            continue;
        }
        if (waiting++ == 0) oldest = it;
    }
    if (waiting == 0) {
        // Nothing acknowledged waits: not an answer to anything this receiver object sent, or
        // to a request whose Transfer Ack never came. Observers waiting for a request that is
        // still unacknowledged must not take it for theirs.
        undecided_ = false;
        return Audience{Audience::Unrequested, std::numeric_limits<uint64_t>::max(),
                        newestUnacknowledged, 0};
    }
    if (waiting == 1 && !undecided_) {
        Audience audience{Audience::Answering, oldest->lastMark, 0, 1};
        requests_.erase(oldest);
        return audience;
    }
    // Suppose acknowledged requests with marks 3 and 5 wait. The first verdict returns upTo 3 and
    // sets undecided_. The second finds one request left, but undecided_ keeps it out of the
    // branch above: min(3, 5) holds the floor at 3, and undecided_ is then cleared.
    uint64_t floor = undecided_ ? std::min(undecidedFloor_, oldest->lastMark) : oldest->lastMark;
    requests_.erase(oldest);
    undecided_ = waiting > 1;
    undecidedFloor_ = floor;
    return Audience{Audience::Undecided, floor, 0, waiting};
}

}  // namespace dmGantry
