#include "QXBHOMethods.h"

#include <limits>

namespace qxie {

const char16_t kPluginVersion[] = u"1.0, IE, Build 135821";

icu::UnicodeString TextOf(const BSTR* text) {
    if (text == nullptr || *text == nullptr) return icu::UnicodeString();
    const OLECHAR* units = *text;
    int32_t length = 0;
    while (units[length] != 0) ++length;
    return icu::UnicodeString(units, length);
}

double NumberOf(const VARIANT& value) {
    const VARIANT* v = &value;
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
    if (v->vt == VT_R8) return v->dblVal;
    switch (v->vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_BSTR: {
            VARIANT converted;
            VariantInit(&converted);
            if (SUCCEEDED(VariantChangeType(&converted, v, 0, VT_R8))) return converted.dblVal;
            break;
        }
        default: break;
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
