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
    virtual HRESULT GetPluginVersion(BSTR* pversion) = 0;
    virtual HRESULT GetErrorCount(LONG* nCount) = 0;
    virtual HRESULT GetNextError(BSTR* error) = 0;
    virtual HRESULT AttachDevice() = 0;
    virtual HRESULT UnattachDevice() = 0;
    virtual HRESULT GetDeviceModel(BSTR* model) = 0;
    virtual HRESULT AddWaypoint(VARIANT latitude, VARIANT longitude, BSTR* label, BSTR* cmt,
                                LONG found) = 0;
    virtual HRESULT AddGeocache(BSTR* id, BSTR* label, VARIANT latitude, VARIANT longitude,
                                BSTR* type, BSTR* cmt_header, BSTR* cmt_body, BSTR* cmt_footer,
                                LONG found) = 0;

protected:
    ~IQXBHO() = default;
};

#endif
