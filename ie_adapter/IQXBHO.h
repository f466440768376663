// The scripting interface page script reaches as window.VantrelQXExchange: a dual interface
// whose methods follow IDispatch's in this order, with the DISPIDs of the type library
// (0x60020000 to 0x60020007). Every method answers E_POINTER for a null required pointer and
// S_OK otherwise; device failures travel as messages in the error queue.
#ifndef QX_IE_ADAPTER_IQXBHO_H
#define QX_IE_ADAPTER_IQXBHO_H

#include "Guids.h"
#include "com/Com.h"

class IQXBHO : public IDispatch {
public:
    virtual HRESULT STDMETHODCALLTYPE GetPluginVersion(BSTR* pversion) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorCount(LONG* nCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextError(BSTR* error) = 0;
    virtual HRESULT STDMETHODCALLTYPE AttachDevice() = 0;
    virtual HRESULT STDMETHODCALLTYPE UnattachDevice() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceModel(BSTR* model) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddWaypoint(VARIANT latitude, VARIANT longitude, BSTR* label,
                                                  BSTR* cmt, LONG found) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddGeocache(BSTR* id, BSTR* label, VARIANT latitude,
                                                  VARIANT longitude, BSTR* type, BSTR* cmt_header,
                                                  BSTR* cmt_body, BSTR* cmt_footer, LONG found) = 0;

protected:
    ~IQXBHO() = default;
};

#endif
