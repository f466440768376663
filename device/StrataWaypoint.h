// The waypoint object of QX receivers. It starts read-only with every limit 0; the receiver's
// CreateWaypoint (or the parser, for received waypoints) stamps the receiver's limits on it, and
// from then on every setter refuses what that receiver could not store. No lock: one thread at
// a time uses a waypoint.
#ifndef QX_DEVICE_STRATA_WAYPOINT_H
#define QX_DEVICE_STRATA_WAYPOINT_H

#include <map>
#include <memory>
#include <set>

#include "dmGantry/Waypoint.h"

namespace dmGantry {

// What a receiver lets a waypoint hold.
struct WaypointLimitSettings {
    bool writable = false;
    int32_t maxLabelLength = 0;  // UTF-16 code units
    bool supportsComment = false;
    int32_t maxCommentLength = 0;  // UTF-16 code units
    bool supportsElevation = false;
    std::set<int32_t> supportedSymbols;
    std::map<int32_t, int32_t> symbolSubstitutes;
    std::set<int32_t> supportedColors;
};

class StrataWaypoint final : public WaypointLimits, public Waypoint {
public:
    // Read-only, all limits 0, time = now (as a Gregorian calendar in GMT).
    StrataWaypoint();
    ~StrataWaypoint();

    StrataWaypoint(const StrataWaypoint&) = delete;
    StrataWaypoint& operator=(const StrataWaypoint&) = delete;

    // Replaces every limit at once; the stored values are not re-checked.
    void Configure(const WaypointLimitSettings& settings);

    // WaypointLimits
    int32_t GetMaxLabelLength() const override;
    bool SupportsComment() const override;
    int32_t GetMaxCommentLength() const override;
    bool SupportsElevation() const override;
    bool IsSymbolSupported(int32_t symbol) const override;
    int32_t MapSymbol(int32_t symbol) const override;
    bool IsColorSupported(int32_t color) const override;

    // Waypoint
    const WaypointLimits* GetLimits() const override;
    const icu::UnicodeString& GetLabel() const override;
    void SetLabel(const icu::UnicodeString& label) override;
    const icu::Calendar& GetTime() const override;
    // Keeps the moment; the stored calendar is always Gregorian in GMT. Throws
    // dbc::postcondition_error when ICU cannot read the moment out of the argument.
    void SetTime(const icu::Calendar& time) override;
    double GetLatitude() const override;
    void SetLatitude(double degrees) override;
    double GetLongitude() const override;
    void SetLongitude(double degrees) override;
    double GetElevation() const override;
    void SetElevation(double elevation) override;
    int32_t GetSymbol() const override;
    void SetSymbol(int32_t symbol) override;
    int32_t GetColor() const override;
    void SetColor(int32_t color) override;
    const icu::UnicodeString& GetComment() const override;
    // Longer comments are cut to the comment limit, not refused.
    void SetComment(const icu::UnicodeString& comment) override;

private:
    void RequireWritable() const;

    WaypointLimitSettings limits_;
    icu::UnicodeString label_;
    std::unique_ptr<icu::Calendar> time_;
    double latitude_;
    double longitude_;
    double elevation_;
    int32_t symbol_;
    int32_t color_;
    icu::UnicodeString comment_;
};

}  // namespace dmGantry

#endif
