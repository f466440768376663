#include "VerdictLedger.h"

#include <algorithm>

namespace dmGantry {

VerdictLedger::VerdictLedger()
    : everQueued_(false), newestMark_(0), priorMark_(0), doubt_(false) {}

void VerdictLedger::Queued(uint64_t lastMark, Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    EndDoubtIfDue(now);
    // Requests queued with no registration between them (a list sent at once) share their
    // observers; a newer registration starts a group of its own.
    if (lastMark > newestMark_) {
        priorMark_ = newestMark_;
        newestMark_ = lastMark;
    }
    // Overtaken in the queue by a client that registered later: its own observer alone.
    const uint64_t after = lastMark == newestMark_ ? priorMark_ : lastMark - (lastMark > 0);
    everQueued_ = true;
    if (requests_.size() >= kCapacity) requests_.pop_front();
    requests_.push_back(Request{after, lastMark, now, false});
}

size_t VerdictLedger::GaveUp(uint64_t mark, Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    EndDoubtIfDue(now);
    size_t given = 0;
    for (Request& request : requests_) {
        if (request.lastMark != mark || request.givenUp) continue;
        request.givenUp = true;
        ++given;
    }
    if (given > 0) {
        doubt_ = true;
        doubtEnds_ = std::max(doubtEnds_, now + boost::chrono::seconds(kDoubtSeconds));
    }
    return given;
}

void VerdictLedger::EndDoubtIfDue(Clock::time_point now) {
    if (!doubt_ || now < doubtEnds_) return;
    // Whatever waited through the doubt is settled: its verdict came withheld, or is lost.
    const Clock::time_point ended = doubtEnds_;
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                   [&](const Request& request) { return request.queued < ended; }),
                    requests_.end());
    doubt_ = false;
}

VerdictLedger::Audience VerdictLedger::Attribute(Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    EndDoubtIfDue(now);
    const size_t waiting = requests_.size();
    if (waiting == 0) {
        // Before anything was sent, nobody can mistake it for an answer; afterwards every
        // observer waits for a request of its own, and this is none of theirs.
        if (!everQueued_) return Audience{Audience::Unrequested, 0, UINT64_MAX, 0};
        return Audience{Audience::Unrequested, 0, 0, 0};
    }
    const Request answered = requests_.front();
    requests_.pop_front();
    if (doubt_) {
        // Counted against the oldest, so that the doubt ends once every waiting request has
        // had a verdict; but which one this is, nobody can tell.
        if (requests_.empty()) doubt_ = false;
        return Audience{Audience::Withheld, 0, 0, waiting};
    }
    return Audience{Audience::Answering, answered.after, answered.lastMark, waiting};
}

}  // namespace dmGantry

namespace dmGantry {

bool VerdictLedger::InDoubt(Clock::time_point now) {
    boost::unique_lock<boost::mutex> guard(lock_);
    EndDoubtIfDue(now);
    return doubt_;
}

}  // namespace dmGantry
