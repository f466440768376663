/*
 * Searches an instance id for a vendor and product pair with a regular expression, converts both
 * hex groups to integers and compares them with the receiver's ids.
 */
#include "ReceiverCandidate.h"

#include <unicode/regex.h>

#include "ReceiverIds.h"

namespace dmGantry {
namespace {

// The group holds one to four hex digits, which the pattern already guarantees.
bool ParseHexGroup(const icu::UnicodeString& digits, int32_t& value) {
    if (digits.isEmpty() || digits.length() > 4)
        return false;
    value = 0;
    for (int32_t i = 0; i < digits.length(); ++i) {
        const char16_t c = digits.charAt(i);
        int32_t digit;
        // ICU's \d also matches decimal digits outside ASCII, so such characters can get here and
        // are rejected.
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        // Most significant digit first: "1A2" gives 1, then 26, then 418.
        value = value * 16 + digit;
    }
    return true;
}

}  // namespace

bool ParseUsbIds(const icu::UnicodeString& instanceId, int32_t& vendorId, int32_t& productId) {
    UErrorCode status = U_ZERO_ERROR;
    // The search is unanchored and nothing has to follow the second group, so PID_12345 yields
    // 0x1234, whereas VID_12345&PID_1 does not match.
    icu::RegexMatcher matcher(UNICODE_STRING_SIMPLE("VID_([\\da-f]{1,4})&PID_([\\da-f]{1,4})"),
                              instanceId, UREGEX_CASE_INSENSITIVE, status);
    if (U_FAILURE(status))
        return false;
    if (!matcher.find(0, status) || U_FAILURE(status))
        return false;
    if (matcher.groupCount() != 2)
        return false;
    const icu::UnicodeString vendor = matcher.group(1, status);
    if (U_FAILURE(status))
        return false;
    const icu::UnicodeString product = matcher.group(2, status);
    if (U_FAILURE(status))
        return false;
    // On false the outputs are not reliable: if the vendor group fails, productId is left
    // untouched.
    return ParseHexGroup(vendor, vendorId) && ParseHexGroup(product, productId);
}

bool IsReceiverInstanceId(const icu::UnicodeString& instanceId) {
    int32_t vendorId = 0;
    int32_t productId = 0;
    return ParseUsbIds(instanceId, vendorId, productId) && vendorId == ReceiverVendorId &&
           productId == ReceiverProductId;
}

}  // namespace dmGantry
