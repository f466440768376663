// The scriptable peer's interface, in the order of its declaration in nsIVantrelQXExchange.idl
// (the browser calls through this layout). Strings are 8-bit and NUL-terminated; out-strings are
// blocks from the browser's memalloc and belong to the caller.
#ifndef QX_NETSCAPE_NS_I_VANTREL_QX_EXCHANGE_H
#define QX_NETSCAPE_NS_I_VANTREL_QX_EXCHANGE_H

#include <cstdint>

#include "Xpcom.h"

// {9ef6ff84-d5df-41a9-bb20-5c672e220591}, as in the .idl.
constexpr nsIID kIVantrelQXExchangeIID = {0x9ef6ff84, 0xd5df, 0x41a9,
                                          {0xbb, 0x20, 0x5c, 0x67, 0x2e, 0x22, 0x05, 0x91}};

class nsIVantrelQXExchange : public nsISupports {
public:
    virtual nsresult QX_XPCOM_CALL GetPluginVersion(char** result) = 0;
    virtual nsresult QX_XPCOM_CALL GetErrorCount(int32_t* result) = 0;
    virtual nsresult QX_XPCOM_CALL GetNextError(char** result) = 0;
    virtual nsresult QX_XPCOM_CALL GetDeviceModel(char** result) = 0;
    virtual nsresult QX_XPCOM_CALL AttachDevice() = 0;
    virtual nsresult QX_XPCOM_CALL UnattachDevice() = 0;
    virtual nsresult QX_XPCOM_CALL AddWaypoint(double latitude, double longitude, const char* label,
                                 const char* cmt, int32_t found) = 0;
    virtual nsresult QX_XPCOM_CALL AddGeocache(const char* id, const char* label, double latitude,
                                 double longitude, const char* type, const char* cmt_header,
                                 const char* cmt_body, const char* cmt_footer, int32_t found) = 0;

protected:
    ~nsIVantrelQXExchange() = default;
};

#endif
