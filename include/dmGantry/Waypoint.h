// A waypoint as clients see it, and the receiver limits stamped on it. Waypoints are made only
// by a receiver's CreateWaypoint and owned through boost::shared_ptr<Waypoint>, which destroys
// the concrete object; neither interface is deleted through its own pointer.
// A waypoint has no lock: one thread at a time uses it.
#ifndef DMGANTRY_WAYPOINT_H
#define DMGANTRY_WAYPOINT_H

#include <cstdint>

#include <unicode/calendar.h>
#include <unicode/unistr.h>

namespace dmGantry {

class WaypointLimits {
public:
    virtual int32_t GetMaxLabelLength() const = 0;
    virtual bool SupportsComment() const = 0;
    virtual int32_t GetMaxCommentLength() const = 0;
    virtual bool SupportsElevation() const = 0;
    virtual bool IsSymbolSupported(int32_t symbol) const = 0;
    // The symbol itself when supported, else its substitute, else the waypoint's current symbol.
    virtual int32_t MapSymbol(int32_t symbol) const = 0;
    virtual bool IsColorSupported(int32_t color) const = 0;

protected:
    ~WaypointLimits() = default;
};

class Waypoint {
public:
    virtual const WaypointLimits* GetLimits() const = 0;
    virtual const icu::UnicodeString& GetLabel() const = 0;
    virtual void SetLabel(const icu::UnicodeString& label) = 0;
    // Always a Gregorian calendar in GMT.
    virtual const icu::Calendar& GetTime() const = 0;
    virtual void SetTime(const icu::Calendar& time) = 0;
    virtual double GetLatitude() const = 0;
    virtual void SetLatitude(double degrees) = 0;
    virtual double GetLongitude() const = 0;
    virtual void SetLongitude(double degrees) = 0;
    virtual double GetElevation() const = 0;
    virtual void SetElevation(double elevation) = 0;
    virtual int32_t GetSymbol() const = 0;
    virtual void SetSymbol(int32_t symbol) = 0;
    virtual int32_t GetColor() const = 0;
    virtual void SetColor(int32_t color) = 0;
    virtual const icu::UnicodeString& GetComment() const = 0;
    virtual void SetComment(const icu::UnicodeString& comment) = 0;

protected:
    ~Waypoint() = default;
};

}  // namespace dmGantry

#endif
