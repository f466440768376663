// A waypoint with settable limits that records which setters ran, in order, and refuses
// positions out of range as a receiver's waypoint does.
#ifndef QX_PLUGIN_CORE_TESTS_FAKE_WAYPOINT_H
#define QX_PLUGIN_CORE_TESTS_FAKE_WAYPOINT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unicode/gregocal.h>

#include "dmGantry/ContractErrors.h"
#include "dmGantry/Waypoint.h"

namespace qxplugin {
namespace fixtures {

// Serves as its own limits: GetLimits returns this object, so a test that changes maxLabel,
// comments, maxComment or substitutes changes what the next caller reads, without any further
// setup.
class FakeWaypoint : public dmGantry::WaypointLimits, public dmGantry::Waypoint {
public:
    int32_t maxLabel = 32;
    bool comments = true;
    int32_t maxComment = 799;
    std::map<int32_t, int32_t> substitutes;  // symbols MapSymbol translates
    // Setters add their name here before doing anything else, so a call that ends in an exception
    // is recorded as well.
    std::vector<std::string> calls;
    icu::UnicodeString label, comment;
    double latitude = 0, longitude = 0;
    int32_t symbol = 0;

    FakeWaypoint() {
        UErrorCode status = U_ZERO_ERROR;
        // GetTime returns a reference to this calendar, so it must exist from construction on.
        // SetTime is just recorded and leaves it as it is.
        calendar_.reset(new icu::GregorianCalendar(status));
    }

    int32_t GetMaxLabelLength() const override { return maxLabel; }
    bool SupportsComment() const override { return comments; }
    int32_t GetMaxCommentLength() const override { return maxComment; }
    bool SupportsElevation() const override { return true; }
    bool IsSymbolSupported(int32_t) const override { return true; }
    // A symbol without an entry comes back unchanged. With substitutes[160] = 123, 160 gives 123
    // and 161 stays 161.
    int32_t MapSymbol(int32_t value) const override {
        auto found = substitutes.find(value);
        return found == substitutes.end() ? value : found->second;
    }
    bool IsColorSupported(int32_t) const override { return false; }

    const dmGantry::WaypointLimits* GetLimits() const override { return this; }
    const icu::UnicodeString& GetLabel() const override { return label; }
    void SetLabel(const icu::UnicodeString& value) override {
        calls.push_back("SetLabel");
        label = value;
    }
    const icu::Calendar& GetTime() const override { return *calendar_; }
    void SetTime(const icu::Calendar&) override { calls.push_back("SetTime"); }
    double GetLatitude() const override { return latitude; }
    void SetLatitude(double value) override {
        calls.push_back("SetLatitude");
        // Written as a negated range check so that NaN is refused too, since every comparison with
        // NaN is false. The stored latitude keeps its old value on refusal.
        if (!(value >= -90.0 && value <= 90.0))
            throw dbc::precondition_error(
                "The latitude value must be between +90.0 and -90.0, inclusive.");
        latitude = value;
    }
    double GetLongitude() const override { return longitude; }
    void SetLongitude(double value) override {
        calls.push_back("SetLongitude");
        longitude = value;
    }
    double GetElevation() const override { return 0; }
    void SetElevation(double) override { calls.push_back("SetElevation"); }
    int32_t GetSymbol() const override { return symbol; }
    // Stores the number as given, without MapSymbol, so a test can see whether the caller
    // translated it first.
    void SetSymbol(int32_t value) override {
        calls.push_back("SetSymbol");
        symbol = value;
    }
    int32_t GetColor() const override { return 0; }
    void SetColor(int32_t) override { calls.push_back("SetColor"); }
    const icu::UnicodeString& GetComment() const override { return comment; }
    // Does not cut to maxComment; an overlong comment would be stored whole, which lets a test see
    // that the caller kept to the limit.
    void SetComment(const icu::UnicodeString& value) override {
        calls.push_back("SetComment");
        comment = value;
    }

private:
    std::unique_ptr<icu::Calendar> calendar_;
};

}  // namespace fixtures
}  // namespace qxplugin

#endif
