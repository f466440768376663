#include <gtest/gtest.h>

#include <vector>

#include "VerdictLedger.h"

using namespace dmGantry;

namespace {

constexpr uint16_t kInputWaypoint = 0xB014;

// Drives the ledger as a client sending one waypoint at a time does: before each send it
// registers an observer of its own (mark = the send's number), and a long-lived observer with
// mark 0.5 in spirit, here mark 1, is registered before everything (sends start at mark 2).
class LedgerTest : public testing::Test {
protected:
    static constexpr uint64_t kLongLived = 1;

    VerdictLedger::Clock::time_point At(int seconds) const {
        return start_ + boost::chrono::seconds(seconds);
    }
    // Send n (from 1) is watched by the observer with mark n + 1 and carries checksum 100 + n.
    void Send(int n, int second = 0) {
        ledger_.Queued(kInputWaypoint, static_cast<uint16_t>(100 + n), n + 1u, At(second));
    }
    void Ack(int n) { ledger_.Acknowledged(kInputWaypoint, static_cast<uint16_t>(100 + n)); }
    // Which of the observers 1 (long-lived) and the ones of sends 1..upToSend hear a verdict.
    std::vector<uint64_t> Verdict(int upToSend, int second = 0) {
        VerdictLedger::Audience audience = ledger_.Attribute(At(second));
        std::vector<uint64_t> told;
        for (uint64_t mark = kLongLived; mark <= static_cast<uint64_t>(upToSend) + 1; ++mark)
            if (audience.Includes(mark)) told.push_back(mark);
        return told;
    }

    VerdictLedger ledger_;
    const VerdictLedger::Clock::time_point start_ = VerdictLedger::Clock::now();
};

using Marks = std::vector<uint64_t>;

TEST_F(LedgerTest, EachVerdictGoesToTheObserverOfTheRequestItAnswers) {
    Send(1);
    Ack(1);
    EXPECT_EQ(Verdict(1), (Marks{kLongLived, 2}));
    Send(2);
    Ack(2);
    // The observer of the first send would still be told if it had stayed registered: it was
    // registered for the second as well. A later observer never is.
    EXPECT_EQ(Verdict(2), (Marks{kLongLived, 2, 3}));
}

TEST_F(LedgerTest, AVerdictBeforeTheRequestsOwnAckIsNotItsAnswer) {
    Send(1);
    EXPECT_EQ(Verdict(1), (Marks{}));  // only observers registered after the send could hear it
    Ack(1);
    EXPECT_EQ(Verdict(1), (Marks{kLongLived, 2}));
    // With nothing sent, a verdict goes to everybody, as it always did.
    EXPECT_EQ(Verdict(1), (Marks{kLongLived, 2}));
}

TEST_F(LedgerTest, AcksMatchIdAndChecksumOrAnyChecksumForZero) {
    Send(1);
    ledger_.Acknowledged(kInputWaypoint, 999);
    ledger_.Acknowledged(0xB016, 101);
    EXPECT_EQ(Verdict(1), (Marks{}));
    ledger_.Acknowledged(kInputWaypoint, 0);
    EXPECT_EQ(Verdict(1), (Marks{kLongLived, 2}));
}

// The first send's verdict comes only after its client gave up, right before the second's;
// or later still, overtaken by it. Either way the client of the second send cannot know which
// one it got, so it is told neither, and the third send is answered normally again.
TEST_F(LedgerTest, VerdictsThatMightBelongToAnAbandonedRequestReachNoSingleRequestsObserver) {
    for (bool third : {false, true}) {
        SCOPED_TRACE(third ? "three in doubt" : "two in doubt");
        VerdictLedger ledger;
        auto verdict = [&](int sends) {
            VerdictLedger::Audience audience = ledger.Attribute(At(21));
            Marks told;
            for (uint64_t mark = kLongLived; mark <= static_cast<uint64_t>(sends) + 1; ++mark)
                if (audience.Includes(mark)) told.push_back(mark);
            EXPECT_EQ(audience.kind, VerdictLedger::Audience::Undecided);
            return told;
        };
        ledger.Queued(kInputWaypoint, 101, 2, At(0));
        ledger.Acknowledged(kInputWaypoint, 101);
        ledger.Queued(kInputWaypoint, 102, 3, At(20));
        ledger.Acknowledged(kInputWaypoint, 102);
        EXPECT_EQ(verdict(2), (Marks{kLongLived, 2}));
        if (third) {
            // A third request acknowledged in between joins the doubt.
            ledger.Queued(kInputWaypoint, 103, 4, At(21));
            ledger.Acknowledged(kInputWaypoint, 103);
            EXPECT_EQ(verdict(3), (Marks{kLongLived, 2}));
        }
        EXPECT_EQ(verdict(3), (Marks{kLongLived, 2}));
        ledger.Queued(kInputWaypoint, 104, 5, At(40));
        ledger.Acknowledged(kInputWaypoint, 104);
        VerdictLedger::Audience clear = ledger.Attribute(At(41));
        EXPECT_EQ(clear.kind, VerdictLedger::Audience::Answering);
        EXPECT_TRUE(clear.Includes(5));
        EXPECT_FALSE(clear.Includes(6));
    }
}

// However late, a verdict is never taken for a newer request's: a receiver lagging one verdict
// behind for good (or one that lost a verdict) leaves every later one in doubt.
TEST_F(LedgerTest, NoVerdictIsTakenForANewerRequestsHoweverLate) {
    Send(1, 0);
    Ack(1);
    for (int n = 2; n <= 4; ++n) {
        Send(n, 100 * n);
        Ack(n);
        EXPECT_EQ(Verdict(n, 100 * n + 1), (Marks{kLongLived, 2})) << n;
    }
    // An unacknowledged request is forgotten after a minute: it no longer keeps a verdict from
    // observers registered after it.
    ledger_.Attribute(At(1000));  // the last one owed
    Send(5, 1000);
    EXPECT_EQ(Verdict(5, 1001), (Marks{}));
    EXPECT_EQ(Verdict(5, 1061), (Marks{kLongLived, 2, 3, 4, 5, 6}));
}

}  // namespace
