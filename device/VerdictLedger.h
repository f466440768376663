// Which request a receiver's verdict (Transfer Complete or Transfer Error) answers. Verdicts
// name no request, but a receiver answers the requests it is sent in the order they came, so
// the ledger keeps the requests that are answered by one (Input Waypoint, Waypoint Request) in
// the order they were queued, and each verdict answers the oldest one still waiting, whether
// its Transfer Ack came first or not.
//
// Only a client that gives up on its request (removes its observer while the request waits)
// brings doubt: that request's verdict may still come, late, and then cannot be told from the
// next one's. The doubt lasts until every waiting request has had a verdict, or until
// kDoubtSeconds after the last give-up, when the requests that waited through it are written
// off. Meanwhile verdicts go to no request's observers, and the parser holds new requests
// back, so that one late or lost verdict costs the given-up item and a wait, never the rest of
// the session. A verdict later than that (a relay that lags one verdict behind for good, say)
// cannot be told from a lost one followed by timely answers, and is taken as the answer to
// the oldest request then waiting.
//
// Observers are identified by registration marks: the registry numbers registrations from 1
// upwards. A request belongs to the observers registered after the requests before it and by
// the time it was queued, so the observer of one transfer never hears the next one's verdict.
//
// Threads: GaveUp on client threads, Attribute on the read-dispatch thread, Queued and InDoubt
// on either; a leaf mutex guards the ledger. Times are passed in, so tests can use their own
// clock.
#ifndef QX_DEVICE_VERDICT_LEDGER_H
#define QX_DEVICE_VERDICT_LEDGER_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace dmGantry {

class VerdictLedger {
public:
    using Clock = boost::chrono::steady_clock;

    // How long after a client gave up its request's verdict is still expected: beyond a
    // client's 20-second wait, a receiver slow to store takes a few seconds more at most.
    static constexpr int kDoubtSeconds = 10;
    // At most this many requests are remembered; the oldest go first.
    static constexpr size_t kCapacity = 256;

    // Who is told of a verdict: observers whose registration mark m has after < m <= upTo.
    struct Audience {
        enum Kind {
            Answering,    // the verdict answers the oldest waiting request
            Withheld,     // a request was given up: it may be that one's, or any later one's
            Unrequested,  // no request waits for it
        };
        Kind kind;
        uint64_t after;
        uint64_t upTo;
        size_t waiting;  // requests that were waiting when it came
        bool Includes(uint64_t mark) const { return after < mark && mark <= upTo; }
    };

    VerdictLedger();
    VerdictLedger(const VerdictLedger&) = delete;
    VerdictLedger& operator=(const VerdictLedger&) = delete;

    // A request that the receiver answers with a verdict was queued; lastMark is the newest
    // registration mark at that moment.
    void Queued(uint64_t lastMark, Clock::time_point now);
    // The observer with this mark was removed: the requests queued while it was the newest
    // registration and still waiting are given up. Answers how many were.
    size_t GaveUp(uint64_t mark, Clock::time_point now);
    // A verdict arrived: whom it may be given to. Counts it as the answer to the oldest
    // waiting request.
    Audience Attribute(Clock::time_point now);
    // Whether a request queued now would be in doubt. The parser holds such requests back
    // until the doubt is over, so that only the ones already waiting share it.
    bool InDoubt(Clock::time_point now);

private:
    struct Request {
        uint64_t after;     // the marks of the requests queued before it
        uint64_t lastMark;  // and its own
        Clock::time_point queued;
        bool givenUp;
    };

    void EndDoubtIfDue(Clock::time_point now);

    boost::mutex lock_;
    std::deque<Request> requests_;  // waiting, in the order they were queued
    bool everQueued_;
    uint64_t newestMark_;  // the lastMark of the newest request queued
    uint64_t priorMark_;   // the lastMark of the requests queued before that one's group
    bool doubt_;
    Clock::time_point doubtEnds_;
};

}  // namespace dmGantry

#endif
