/*
 * Holds one waypoint's values behind limits that are replaced as a whole. A setter first requires
 * write permission, then checks its value where a limit applies, and assigns last, so a refused
 * call leaves the old value in place. The object also serves as its own limits view, so callers
 * can ask what fits, or map a symbol, before setting it. Times pass through one helper that turns
 * whatever calendar is given into a private GMT copy.
 */
#include "StrataWaypoint.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "dmGantry/ContractErrors.h"

namespace dmGantry {

namespace {

// A Gregorian calendar in GMT at the moment the source calendar denotes.
std::unique_ptr<icu::Calendar> GmtCopyOf(const icu::Calendar& source) {
    // ICU reports failure through status instead of throwing; each later step runs only after
    // success, so one check at the end covers them all.
    UErrorCode status = U_ZERO_ERROR;
    UDate moment = source.getTime(status);
    std::unique_ptr<icu::Calendar> copy;
    // The calendar takes ownership of the zone it is given, while getGMT() returns a shared one,
    // hence the clone.
    if (U_SUCCESS(status))
        copy.reset(new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), status));
    // Copies the instant, not the clock fields: 14:00 at two hours east of GMT reads 12:00 in the
    // copy.
    if (U_SUCCESS(status)) copy->setTime(moment, status);
    if (U_FAILURE(status))
        throw dbc::postcondition_error("The waypoint time could not be taken from the given calendar.");
    return copy;
}

// createInstance follows the default locale, which may select a calendar that is not Gregorian, so
// the result goes through GmtCopyOf as well.
std::unique_ptr<icu::Calendar> Now() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> local(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !local)
        throw dbc::postcondition_error("The current time could not be read for a new waypoint.");
    return GmtCopyOf(*local);
}

}  // namespace

// Throws when the current time cannot be read. Once constructed, time_ is never null, which
// GetTime relies on.
StrataWaypoint::StrataWaypoint()
    : time_(Now()), latitude_(0), longitude_(0), elevation_(0), symbol_(0), color_(0) {}

StrataWaypoint::~StrataWaypoint() = default;

void StrataWaypoint::Configure(const WaypointLimitSettings& settings) { limits_ = settings; }

int32_t StrataWaypoint::GetMaxLabelLength() const { return limits_.maxLabelLength; }
bool StrataWaypoint::SupportsComment() const { return limits_.supportsComment; }
int32_t StrataWaypoint::GetMaxCommentLength() const { return limits_.maxCommentLength; }
bool StrataWaypoint::SupportsElevation() const { return limits_.supportsElevation; }

bool StrataWaypoint::IsSymbolSupported(int32_t symbol) const {
    return limits_.supportedSymbols.count(symbol) != 0;
}

// A supported symbol maps to itself, then the substitutes are tried, and otherwise the current
// symbol is returned. With the limits of firmware major version 1, 157 gives 124 and 160 gives
// 123, while 200 gives whatever is set now.
int32_t StrataWaypoint::MapSymbol(int32_t symbol) const {
    if (IsSymbolSupported(symbol)) return symbol;
    auto substitute = limits_.symbolSubstitutes.find(symbol);
    if (substitute != limits_.symbolSubstitutes.end()) return substitute->second;
    return symbol_;
}

// StrataDevice fills in no colors, so its waypoints refuse every color, even the initial 0.
bool StrataWaypoint::IsColorSupported(int32_t color) const {
    return limits_.supportedColors.count(color) != 0;
}

// The pointer is valid only as long as the waypoint, and shows the new limits after another
// Configure.
const WaypointLimits* StrataWaypoint::GetLimits() const { return this; }

void StrataWaypoint::RequireWritable() const {
    if (!limits_.writable)
        throw dbc::invariant_error(
            "This device cannot write waypoints, changing a waypoint object is not allowed.");
}

const icu::UnicodeString& StrataWaypoint::GetLabel() const { return label_; }

// Unlike a comment, a long label is refused, not cut: with a limit of 32, 32 code units pass and
// 33 throw.
void StrataWaypoint::SetLabel(const icu::UnicodeString& label) {
    RequireWritable();
    if (label.length() > limits_.maxLabelLength)
        throw dbc::precondition_error("The provided waypoint label was too long for this device.");
    label_ = label;
}

// SetTime replaces the calendar object, so a reference obtained earlier must not be used after it.
const icu::Calendar& StrataWaypoint::GetTime() const { return *time_; }

void StrataWaypoint::SetTime(const icu::Calendar& time) {
    RequireWritable();
    // The copy is complete before the old calendar is freed, so passing this waypoint's own
    // GetTime() works.
    time_ = GmtCopyOf(time);
}

double StrataWaypoint::GetLatitude() const { return latitude_; }

void StrataWaypoint::SetLatitude(double degrees) {
    RequireWritable();
    // Written so that NaN fails the check too.
    if (!(degrees >= -90.0 && degrees <= 90.0))
        throw dbc::precondition_error("The latitude value must be between +90.0 and -90.0, inclusive.");
    latitude_ = degrees;
}

double StrataWaypoint::GetLongitude() const { return longitude_; }

void StrataWaypoint::SetLongitude(double degrees) {
    RequireWritable();
    // Both ends are accepted, and NaN fails as it does for latitude.
    if (!(degrees >= -180.0 && degrees <= 180.0))
        throw dbc::precondition_error(
            "The longitude value must be between +180.0 and -180.0, inclusive.");
    longitude_ = degrees;
}

double StrataWaypoint::GetElevation() const { return elevation_; }

void StrataWaypoint::SetElevation(double elevation) {
    RequireWritable();
    if (!limits_.supportsElevation)
        throw dbc::invariant_error("This device does not support the elevation value on waypoints.");
    elevation_ = elevation;
}

int32_t StrataWaypoint::GetSymbol() const { return symbol_; }

// Does not substitute: where 157 is unsupported this throws, so callers pass the symbol through
// MapSymbol first.
void StrataWaypoint::SetSymbol(int32_t symbol) {
    RequireWritable();
    if (!IsSymbolSupported(symbol))
        throw dbc::precondition_error("The symbol supplied is not in the list of supported values.");
    symbol_ = symbol;
}

int32_t StrataWaypoint::GetColor() const { return color_; }

void StrataWaypoint::SetColor(int32_t color) {
    RequireWritable();
    if (!IsColorSupported(color))
        throw dbc::precondition_error("The color supplied is not in the list of supported values.");
    color_ = color;
}

const icu::UnicodeString& StrataWaypoint::GetComment() const { return comment_; }

// With a limit of 799, a comment of 800 code units loses its last one. A negative limit counts as
// 0 and leaves the comment empty.
void StrataWaypoint::SetComment(const icu::UnicodeString& comment) {
    RequireWritable();
    if (!limits_.supportsComment)
        throw dbc::precondition_error("This device does not support a waypoint comment.");
    // Cut by code units, as the limits count them; a surrogate pair may be split.
    if (comment.length() > limits_.maxCommentLength)
        comment_ = icu::UnicodeString(comment, 0, limits_.maxCommentLength < 0 ? 0 : limits_.maxCommentLength);
    else
        comment_ = comment;
}

}  // namespace dmGantry
