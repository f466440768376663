// The method layer of the helper object: converts script arguments (BSTR pointers, VARIANT
// coordinates, 32-bit integers) into the plugin core's UTF-16 strings, doubles and ints, calls
// the device facade and turns its results back into BSTRs. It owns the facade by value; Facade
// is qxplugin::DeviceInterface in the module and a recording stand-in in tests. Called on the
// browser window's thread only; AttachDevice and the add methods block while the facade works.
#ifndef QX_IE_ADAPTER_QXBHO_METHODS_H
#define QX_IE_ADAPTER_QXBHO_METHODS_H

#include <unicode/unistr.h>

#include "ProcessIntegrity.h"
#include "com/Com.h"

namespace qxie {

extern const char16_t kPluginVersion[];  // "1.0, IE, Build 135821"
// What the page hears instead of "No device found" when the browser's Protected Mode keeps it
// from the receiver.
extern const char16_t kProtectedModeMessage[];

// The text a BSTR pointer stands for: empty for a null pointer or a null BSTR, otherwise the
// units up to the first zero unit.
icu::UnicodeString TextOf(const BSTR* text);
// The number a coordinate VARIANT holds: VT_R8 unchanged; the other numeric kinds and numeric
// text converted as VariantChangeTypeEx converts them in the invariant locale (a point before
// the fraction, whatever the user's settings). Anything else (empty, null, boolean,
// object, text that is no number) is NaN, which the waypoint refuses, so that the page hears of
// a bad coordinate instead of a waypoint at 0.
double NumberOf(const VARIANT& value);
// A new BSTR holding text up to its first zero unit; null when memory runs out.
BSTR NewBstr(const icu::UnicodeString& text);

template <class Facade>
class QXBHOMethods {
public:
    Facade& GetFacade() { return facade_; }
    // How AttachDevice learns whether the process runs at low integrity (tests set their own).
    void SetIntegrityProbe(bool (*runsAtLowIntegrity)()) { runsAtLowIntegrity_ = runsAtLowIntegrity; }

    HRESULT GetPluginVersion(BSTR* pversion) {
        if (pversion == nullptr) return E_POINTER;
        *pversion = SysAllocString(kPluginVersion);
        return S_OK;
    }
    HRESULT GetErrorCount(LONG* nCount) {
        if (nCount == nullptr) return E_POINTER;
        *nCount = static_cast<LONG>(facade_.GetErrorCount());
        return S_OK;
    }
    HRESULT GetNextError(BSTR* error) {
        if (error == nullptr) return E_POINTER;
        *error = NewBstr(facade_.GetNextError());
        return S_OK;
    }
    // At low integrity no receiver can be opened for writing: the page is told why and what
    // to do instead of being told that there is no receiver.
    HRESULT AttachDevice() {
        if (runsAtLowIntegrity_()) {
            facade_.QueueMessage(icu::UnicodeString(kProtectedModeMessage));
            return S_OK;
        }
        facade_.AttachDevice();
        return S_OK;
    }
    HRESULT UnattachDevice() {
        facade_.UnattachDevice();
        return S_OK;
    }
    HRESULT GetDeviceModel(BSTR* model) {
        if (model == nullptr) return E_POINTER;
        *model = NewBstr(facade_.GetDeviceModel());
        return S_OK;
    }
    HRESULT AddWaypoint(const VARIANT& latitude, const VARIANT& longitude, BSTR* label, BSTR* cmt,
                        LONG found) {
        if (label == nullptr) return E_POINTER;
        facade_.AddWaypoint(NumberOf(latitude), NumberOf(longitude), TextOf(label), TextOf(cmt),
                            static_cast<int>(found));
        return S_OK;
    }
    HRESULT AddGeocache(BSTR* id, BSTR* label, const VARIANT& latitude, const VARIANT& longitude,
                        BSTR* type, BSTR* cmt_header, BSTR* cmt_body, BSTR* cmt_footer,
                        LONG found) {
        if (id == nullptr || label == nullptr) return E_POINTER;
        facade_.AddGeocache(TextOf(id), TextOf(label), NumberOf(latitude), NumberOf(longitude),
                            TextOf(type), TextOf(cmt_header), TextOf(cmt_body),
                            TextOf(cmt_footer), static_cast<int>(found));
        return S_OK;
    }

private:
    bool (*runsAtLowIntegrity_)() = &RunsAtLowIntegrity;
    Facade facade_;
};

}  // namespace qxie

#endif
