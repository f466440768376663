#include "QXBHOMethods.h"

#include <limits>

namespace qxie {

const char16_t kPluginVersion[] = u"1.0, IE, Build 135821";
const char16_t kProtectedModeMessage[] =
    u"Internet Explorer's Protected Mode keeps this page from reaching the receiver. Add the "
    u"site to your Trusted Sites, or open the page in a current browser with the Vantrel GPS "
    u"Link page library.";

icu::UnicodeString TextOf(const BSTR* text) {
    if (text == nullptr || *text == nullptr) return icu::UnicodeString();
    const OLECHAR* units = *text;
    int32_t length = 0;
    while (units[length] != 0) ++length;
    return icu::UnicodeString(units, length);
}

namespace {

// Whether the kind (by value or by reference) is a number or text that may hold one.
bool MayHoldNumber(VARTYPE vt) {
    switch (vt & ~VT_BYREF) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8:
        case VT_CY: case VT_DECIMAL: case VT_BSTR:
            return true;
        default:
            return false;
    }
}

}  // namespace

double NumberOf(const VARIANT& value) {
    const VARIANT* v = &value;
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
    if (v->vt == VT_R8) return v->dblVal;
    if (MayHoldNumber(v->vt)) {
        VARIANT converted;
        VariantInit(&converted);
        // Text such as "47.3769" means the same on every machine: converted with the user's
        // locale it read 473769 under German settings and failed under French ones.
        if (SUCCEEDED(VariantChangeTypeEx(&converted, v, LOCALE_INVARIANT, 0, VT_R8)))
            return converted.dblVal;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

BSTR NewBstr(const icu::UnicodeString& text) {
    const char16_t* units = text.getBuffer();
    int32_t length = 0;
    while (length < text.length() && units[length] != 0) ++length;
    return SysAllocStringLen(units, static_cast<UINT>(length));
}

}  // namespace qxie
