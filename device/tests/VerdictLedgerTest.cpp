#include <gtest/gtest.h>

#include <vector>

#include "VerdictLedger.h"

using namespace dmGantry;

namespace {

using Marks = std::vector<uint64_t>;
using Kind = VerdictLedger::Audience::Kind;

// Drives the ledger as the plugin does: before each send a new observer registers (send n has
// mark n), and it is removed once the transfer is over, answered or given up.
class LedgerTest : public testing::Test {
protected:
    VerdictLedger::Clock::time_point At(double seconds) const {
        return start_ + boost::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }
    void Send(uint64_t n, double second = 0) { ledger_.Queued(n, At(second)); }
    size_t GiveUp(uint64_t n, double second) { return ledger_.GaveUp(n, At(second)); }
    // Which of the marks 1..upTo hear a verdict that arrives at `second`.
    Marks Verdict(uint64_t upTo, double second = 0, Kind* kind = nullptr) {
        VerdictLedger::Audience audience = ledger_.Attribute(At(second));
        if (kind) *kind = audience.kind;
        Marks told;
        for (uint64_t mark = 1; mark <= upTo; ++mark)
            if (audience.Includes(mark)) told.push_back(mark);
        return told;
    }

    VerdictLedger ledger_;
    const VerdictLedger::Clock::time_point start_ = VerdictLedger::Clock::now();
};

// Each verdict answers the oldest waiting request, acknowledged or not, and reaches only that
// request's observers: not one registered for a later request, nor the observer of an earlier
// transfer that is still registered (a send and a download at once).
TEST_F(LedgerTest, VerdictsAnswerRequestsInTheOrderTheyWereSent) {
    Send(1);
    Send(2);
    EXPECT_EQ(Verdict(3), (Marks{1}));
    EXPECT_EQ(Verdict(3), (Marks{2}));
    // Two requests queued with no registration between them (a list sent at once) share it.
    Send(3);
    Send(3);
    EXPECT_EQ(Verdict(4), (Marks{3}));
    EXPECT_EQ(Verdict(4), (Marks{3}));
    // Removing an observer whose request was answered gives nothing up.
    EXPECT_EQ(GiveUp(1, 1), 0u);
    Send(4, 2);
    EXPECT_EQ(Verdict(4, 2), (Marks{4}));
}

TEST_F(LedgerTest, StrayVerdictsReachEveryoneOnlyBeforeAnythingWasSent) {
    Kind kind;
    EXPECT_EQ(Verdict(2, 0, &kind), (Marks{1, 2}));
    EXPECT_EQ(kind, VerdictLedger::Audience::Unrequested);
    Send(1);
    EXPECT_EQ(Verdict(2), (Marks{1}));
    // A second verdict for the same request is nobody's: observer 2 waits for a request of its
    // own, not yet queued.
    EXPECT_EQ(Verdict(2, 0, &kind), (Marks{}));
    EXPECT_EQ(kind, VerdictLedger::Audience::Unrequested);
}

// The first request is given up after 20 s; its verdict comes 25 s after it was sent, behind
// the second's or overtaken by it. Neither can be told apart, so both are withheld; once two
// verdicts have come for the two requests, the doubt is over and the third is answered.
TEST_F(LedgerTest, AfterAGiveUpVerdictsAreWithheldUntilEveryWaitingRequestHadOne) {
    Send(1, 0);
    EXPECT_EQ(GiveUp(1, 20), 1u);
    Send(2, 20.3);
    Kind kind;
    EXPECT_EQ(Verdict(3, 25, &kind), (Marks{}));
    EXPECT_EQ(kind, VerdictLedger::Audience::Withheld);
    EXPECT_EQ(Verdict(3, 25, &kind), (Marks{}));
    EXPECT_EQ(kind, VerdictLedger::Audience::Withheld);
    GiveUp(2, 40.3);  // its client heard nothing
    Send(3, 40.6);
    EXPECT_EQ(Verdict(3, 40.7, &kind), (Marks{3}));
    EXPECT_EQ(kind, VerdictLedger::Audience::Answering);
}

// A verdict the receiver never sent: the request after the given-up one is in doubt, and the
// doubt ends kDoubtSeconds after the give-up, so that the one after that is answered again.
TEST_F(LedgerTest, ALostVerdictCostsOnlyTheRequestsSentWhileInDoubt) {
    Send(1, 0);
    GiveUp(1, 20);
    Send(2, 20.3);
    EXPECT_EQ(Verdict(4, 20.4), (Marks{}));  // the second's, or the first's late one
    EXPECT_EQ(GiveUp(2, 40.3), 0u);          // written off when the doubt ended
    Send(3, 40.6);
    EXPECT_EQ(Verdict(4, 40.7), (Marks{3}));
    // A request sent while in doubt but answered after it ended: written off with the rest,
    // so its verdict is nobody's rather than the next request's.
    Send(4, 50);
    GiveUp(4, 70);
    Send(5, 70 + VerdictLedger::kDoubtSeconds - 0.1);
    EXPECT_EQ(Verdict(5, 70 + VerdictLedger::kDoubtSeconds + 0.1), (Marks{}));
    Send(6, 70 + VerdictLedger::kDoubtSeconds + 1);
    EXPECT_EQ(Verdict(6, 70 + VerdictLedger::kDoubtSeconds + 1.1), (Marks{6}));
}

// A verdict that comes while the given-up request is the only one waiting can only be its
// own: the doubt ends at once.
TEST_F(LedgerTest, TheGivenUpRequestsOwnVerdictEndsTheDoubt) {
    Send(1, 0);
    GiveUp(1, 20);
    EXPECT_EQ(Verdict(2, 20.1), (Marks{}));
    Send(2, 20.3);
    EXPECT_EQ(Verdict(2, 20.4), (Marks{2}));
}

}  // namespace
