// Which request a receiver's verdict (Transfer Complete or Transfer Error) can answer. Verdicts
// name no request, so the ledger keeps the requests that are answered by one, in the order they
// were queued, and notes each one's Transfer Ack. A request can be answered only once the
// receiver has acknowledged it, and a receiver answers in order; yet a verdict that comes while
// two or more acknowledged requests still wait cannot be told apart with certainty (a verdict
// held back past its client's patience, then overtaken). Such a verdict, and every later one
// until all of those requests are answered, goes only to observers that were registered for
// every request it might answer, never to an observer waiting for just one of them.
//
// Observers are identified by registration marks: the registry numbers registrations from 1
// upwards, and each request remembers the last number given when it was queued, so "registered
// for the request" means "mark at most the request's".
//
// Threads: Queued on client threads, Acknowledged and Attribute on the read-dispatch thread;
// a leaf mutex guards the ledger. Times are passed in, so tests can use their own clock.
// Nothing here trusts timing: a verdict late by any span can still be told from the next one's.
#ifndef QX_DEVICE_VERDICT_LEDGER_H
#define QX_DEVICE_VERDICT_LEDGER_H

#include <cstdint>
#include <deque>
#include <limits>
#include <string>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace dmGantry {

class VerdictLedger {
public:
    using Clock = boost::chrono::steady_clock;

    // Nothing acknowledged is ever written off for being old: a verdict late by any span is
    // still counted as the answer it is. So one verdict the receiver never sends leaves every
    // later one on this receiver object in doubt (their clients time out, truthfully) until a
    // new attach builds a new one. Unacknowledged requests are forgotten after this long.
    static constexpr int kUnacknowledgedSeconds = 60;
    // At most this many requests are remembered; the oldest go first.
    static constexpr size_t kCapacity = 256;

    // Who is told of a verdict: observers whose registration mark m has after < m <= upTo.
    struct Audience {
        enum Kind {
            Answering,     // the verdict answers the one acknowledged request that waits
            Undecided,     // it answers one of several; only observers of all of them hear it
            Unrequested,   // no acknowledged request waits for it
        };
        Kind kind;
        uint64_t upTo;
        uint64_t after;
        size_t candidates;  // acknowledged requests it might answer
        bool Includes(uint64_t mark) const { return after < mark && mark <= upTo; }
    };

    VerdictLedger();
    VerdictLedger(const VerdictLedger&) = delete;
    VerdictLedger& operator=(const VerdictLedger&) = delete;

    // A request that the receiver answers with a verdict was queued; lastMark is the newest
    // registration mark at that moment.
    void Queued(uint16_t messageId, uint16_t payloadChecksum, uint64_t lastMark,
                Clock::time_point now);
    // A Transfer Ack: the oldest unacknowledged request with this id and checksum was received.
    // A checksum of 0 stands for any, as it does when the ack cancels a queued request.
    void Acknowledged(uint16_t messageId, uint16_t payloadChecksum);
    // A verdict arrived: whom it may be given to. Counts it as the answer to the oldest
    // acknowledged request.
    Audience Attribute(Clock::time_point now);

private:
    struct Request {
        uint16_t messageId;
        uint16_t payloadChecksum;
        uint64_t lastMark;
        bool acknowledged;
        Clock::time_point queued;
    };

    void ForgetUnacknowledged(Clock::time_point now);

    boost::mutex lock_;
    std::deque<Request> requests_;  // in the order they were queued
    // After an undecided verdict: which of the waiting requests are still unanswered is not
    // known, so their verdicts stay undecided down to this mark until all are answered.
    bool undecided_;
    uint64_t undecidedFloor_;
};

}  // namespace dmGantry

#endif
