/*
 * Tests StrataWaypoint without a device, using limits built by hand. A waypoint refuses every
 * setter until Configure has given it writable limits, so most tests start from Configured with
 * one of the two receiver descriptions. Refusals are compared by exception type and exact
 * sentence, and the time tests check that whatever goes in is held in GMT.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "FailureOf.h"
#include "StrataWaypoint.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry;

namespace {

// Symbols 157 to 180 all share the substitute 123, so a test can tell a substitute from the
// requested symbol and from the waypoint's current one. No colours are listed, which is why even
// colour 0 is refused.
WaypointLimitSettings BaseSetReceiver() {
    WaypointLimitSettings limits;
    limits.writable = true;
    limits.maxLabelLength = 32;
    limits.supportsComment = true;
    limits.maxCommentLength = 399;
    limits.supportsElevation = true;
    for (int32_t symbol = 0; symbol <= 156; ++symbol) limits.supportedSymbols.insert(symbol);
    for (int32_t symbol = 157; symbol <= 180; ++symbol) limits.symbolSubstitutes[symbol] = 123;
    return limits;
}

WaypointLimitSettings ExtendedSetReceiver() {
    WaypointLimitSettings limits = BaseSetReceiver();
    // With the substitutes gone, a symbol such as 160 can map to itself only because it is
    // supported.
    limits.symbolSubstitutes.clear();
    for (int32_t symbol = 157; symbol <= 180; ++symbol) limits.supportedSymbols.insert(symbol);
    return limits;
}

std::unique_ptr<StrataWaypoint> Configured(const WaypointLimitSettings& limits) {
    std::unique_ptr<StrataWaypoint> waypoint(new StrataWaypoint());
    waypoint->Configure(limits);
    return waypoint;
}

// The character must not be zero, since the conversion through c_str() stops at the first zero
// byte.
icu::UnicodeString Text(int length, char c = 'a') {
    return icu::UnicodeString(std::string(length, c).c_str());
}

using qxtest::FailureOf;

}  // namespace

TEST(StrataWaypoint, UnconfiguredWaypointRefusesEverySetter) {
    StrataWaypoint waypoint;
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(status);
    // The same sentence is expected from all eight setters, so the check for a writable waypoint
    // has to come before any check of the value. Colour 0, for one, would otherwise be refused
    // with the colour message.
    const std::function<void()> setters[] = {
        [&] { waypoint.SetLabel(""); },        [&] { waypoint.SetTime(calendar); },
        [&] { waypoint.SetLatitude(0); },      [&] { waypoint.SetLongitude(0); },
        [&] { waypoint.SetElevation(0); },     [&] { waypoint.SetSymbol(0); },
        [&] { waypoint.SetColor(0); },         [&] { waypoint.SetComment(""); },
    };
    for (const auto& setter : setters)
        EXPECT_EQ("This device cannot write waypoints, changing a waypoint object is not allowed.",
                  FailureOf<dbc::invariant_error>(setter));
}

TEST(StrataWaypoint, SettersCheckTheReceiverLimitsAndKeepTheOldValueWhenRefused) {
    auto waypoint = Configured(BaseSetReceiver());
    // Every ordered comparison with NaN is false, so a range check that only looks for values
    // below the minimum or above the maximum would let it through. The NaN cases guard against
    // that.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* label = "The provided waypoint label was too long for this device.";
    const char* latitude = "The latitude value must be between +90.0 and -90.0, inclusive.";
    const char* longitude = "The longitude value must be between +180.0 and -180.0, inclusive.";
    const char* symbol = "The symbol supplied is not in the list of supported values.";
    const char* color = "The color supplied is not in the list of supported values.";
    // The rows share one waypoint and run in order, so each accepted value replaces the one
    // before. Reordering them changes what the checks after the loop must expect.
    struct Case {
        const char* name;
        std::function<void()> set;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"32-character label", [&] { waypoint->SetLabel(Text(32)); }, nullptr},
        {"33-character label", [&] { waypoint->SetLabel(Text(33, 'b')); }, label},
        {"latitude 90", [&] { waypoint->SetLatitude(90.0); }, nullptr},
        {"latitude -90", [&] { waypoint->SetLatitude(-90.0); }, nullptr},
        {"latitude 90.0000001", [&] { waypoint->SetLatitude(90.0000001); }, latitude},
        {"latitude NaN", [&] { waypoint->SetLatitude(nan); }, latitude},
        {"longitude 180", [&] { waypoint->SetLongitude(180.0); }, nullptr},
        {"longitude -180.0000001", [&] { waypoint->SetLongitude(-180.0000001); }, longitude},
        {"longitude NaN", [&] { waypoint->SetLongitude(nan); }, longitude},
        {"symbol 156", [&] { waypoint->SetSymbol(156); }, nullptr},
        {"symbol 160 without the extended set", [&] { waypoint->SetSymbol(160); }, symbol},
        {"colour 0", [&] { waypoint->SetColor(0); }, color},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal)
            EXPECT_EQ(c.refusal, FailureOf<dbc::precondition_error>(c.set));
        else
            EXPECT_NO_THROW(c.set());
    }
    // These are the last accepted values. The refused label was made of 'b', so it would show
    // here, and latitude is -90 because that row follows the one for 90.
    EXPECT_EQ(Text(32), waypoint->GetLabel());
    EXPECT_EQ(-90.0, waypoint->GetLatitude());
    EXPECT_EQ(180.0, waypoint->GetLongitude());
    EXPECT_EQ(156, waypoint->GetSymbol());
    EXPECT_EQ(0, waypoint->GetColor());
}

TEST(StrataWaypoint, CommentIsCutToTheLimitNotRefused) {
    auto waypoint = Configured(BaseSetReceiver());
    waypoint->SetComment(Text(1000, 'c') );
    EXPECT_EQ(Text(399, 'c'), waypoint->GetComment());
    // A shorter comment replaces the cut one entirely, leaving no tail of the earlier 399
    // characters.
    waypoint->SetComment("short");
    EXPECT_EQ(icu::UnicodeString("short"), waypoint->GetComment());
}

TEST(StrataWaypoint, UnsupportedCommentAndElevation) {
    WaypointLimitSettings limits = BaseSetReceiver();
    limits.supportsComment = false;
    limits.supportsElevation = false;
    auto waypoint = Configured(limits);
    // The two refusals differ in type: an unsupported comment is a precondition_error, an
    // unsupported elevation an invariant_error. FailureOf lets other types pass through, so
    // swapping them would fail the test.
    EXPECT_EQ("This device does not support a waypoint comment.",
              FailureOf<dbc::precondition_error>([&] { waypoint->SetComment("x"); }));
    EXPECT_EQ("This device does not support the elevation value on waypoints.",
              FailureOf<dbc::invariant_error>([&] { waypoint->SetElevation(1.0); }));
}

TEST(StrataWaypoint, MapSymbolPrefersTheSymbolThenItsSubstituteThenTheCurrentSymbol) {
    auto base = Configured(BaseSetReceiver());
    auto extended = Configured(ExtendedSetReceiver());
    base->SetSymbol(18);
    extended->SetSymbol(19);
    // For base, 160 is unsupported and gives its substitute 123, 42 is supported and gives itself,
    // and 200 is neither, so the current symbol 18 comes back.
    EXPECT_EQ(123, base->MapSymbol(160));
    EXPECT_EQ(160, extended->MapSymbol(160));
    // This also changes the current symbol from 19 to 160, which is why mapping 200 gives 160 at
    // the end.
    EXPECT_NO_THROW(extended->SetSymbol(160));
    EXPECT_EQ(42, base->MapSymbol(42));
    EXPECT_EQ(18, base->MapSymbol(200));
    EXPECT_EQ(160, extended->MapSymbol(200));
}

TEST(StrataWaypoint, TimeIsStoredAsTheSameMomentInGmt) {
    auto waypoint = Configured(BaseSetReceiver());
    UErrorCode status = U_ZERO_ERROR;
    // 1 January 2024, 05:30 in Auckland (UTC+13 in summer) is 31 December 2023, 16:30 UTC.
    icu::GregorianCalendar local(icu::TimeZone::createTimeZone("Pacific/Auckland"), status);
    // A new calendar holds the current time, and set() below leaves the milliseconds alone;
    // clearing first makes them zero.
    local.clear();
    local.set(2024, UCAL_JANUARY, 1, 5, 30, 0);
    UDate moment = local.getTime(status);
    waypoint->SetTime(local);

    // clone() returns an object that the caller must delete, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<icu::Calendar> stored(waypoint->GetTime().clone());
    icu::UnicodeString zone;
    EXPECT_EQ(icu::UnicodeString("GMT"), stored->getTimeZone().getID(zone));
    EXPECT_NE(nullptr, dynamic_cast<icu::GregorianCalendar*>(stored.get()));
    EXPECT_EQ(moment, stored->getTime(status));
    EXPECT_EQ(2023, stored->get(UCAL_YEAR, status));
    EXPECT_EQ(31, stored->get(UCAL_DAY_OF_MONTH, status));
    EXPECT_EQ(16, stored->get(UCAL_HOUR_OF_DAY, status));
    // ICU calls do nothing when handed a status that already shows a failure, so one check at the
    // end covers all the calls that shared it.
    EXPECT_TRUE(U_SUCCESS(status));
}

TEST(StrataWaypoint, ConstructionTimeIsNowInGmt) {
    UDate before = icu::Calendar::getNow();
    StrataWaypoint waypoint;
    UDate after = icu::Calendar::getNow();
    UErrorCode status = U_ZERO_ERROR;
    UDate stamped = waypoint.GetTime().getTime(status);
    // Both bounds are inclusive because all three readings can fall within the same millisecond.
    EXPECT_LE(before, stamped);
    EXPECT_GE(after, stamped);
    icu::UnicodeString zone;
    EXPECT_EQ(icu::UnicodeString("GMT"), waypoint.GetTime().getTimeZone().getID(zone));
}
