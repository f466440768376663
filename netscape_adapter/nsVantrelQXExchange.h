// The object page script talks to: the eight script methods over the element's own device
// facade, with the browser's 8-bit strings converted on the way in (one byte per UTF-16 unit)
// and out (UTF-8 blocks from the browser's allocator). A device library that cannot be bound
// puts the object into a permanent installation-failure state that script sees as one extra
// queued error. Main thread only; the reference count is a plain integer.
#ifndef QX_NETSCAPE_NS_VANTREL_QX_EXCHANGE_H
#define QX_NETSCAPE_NS_VANTREL_QX_EXCHANGE_H

#include <cstdint>

#include <unicode/unistr.h>

#include "DeviceInterface.h"
#include "Xpcom.h"
#include "nsIVantrelQXExchange.h"

class QXPlugin;

class nsVantrelQXExchange final : public nsIVantrelQXExchange, public nsClassInfoMixin {
public:
    static const char* const kPluginVersion;        // in a block of 36 bytes
    static const char* const kInstallationMessage;  // in a block of 60 bytes

    explicit nsVantrelQXExchange(QXPlugin* owner);

    nsVantrelQXExchange(const nsVantrelQXExchange&) = delete;
    nsVantrelQXExchange& operator=(const nsVantrelQXExchange&) = delete;

    nsresult QX_XPCOM_CALL QueryInterface(const nsIID& iid, void** result) override;
    nsrefcnt QX_XPCOM_CALL AddRef() override;
    nsrefcnt QX_XPCOM_CALL Release() override;

    nsresult QX_XPCOM_CALL GetPluginVersion(char** result) override;
    nsresult QX_XPCOM_CALL GetErrorCount(int32_t* result) override;
    nsresult QX_XPCOM_CALL GetNextError(char** result) override;
    nsresult QX_XPCOM_CALL GetDeviceModel(char** result) override;
    nsresult QX_XPCOM_CALL AttachDevice() override;
    nsresult QX_XPCOM_CALL UnattachDevice() override;
    nsresult QX_XPCOM_CALL AddWaypoint(double latitude, double longitude, const char* label,
                                       const char* cmt, int32_t found) override;
    nsresult QX_XPCOM_CALL AddGeocache(const char* id, const char* label, double latitude,
                                       double longitude, const char* type,
                                       const char* cmt_header, const char* cmt_body,
                                       const char* cmt_footer, int32_t found) override;

    // The two adding methods over text already decoded, for callers whose strings are not the
    // browser's 8-bit ones (the script-bridge object's UTF-8); the same results.
    nsresult AddWaypointText(double latitude, double longitude, const icu::UnicodeString& label,
                             const icu::UnicodeString& cmt, int32_t found);
    nsresult AddGeocacheText(const icu::UnicodeString& id, const icu::UnicodeString& label,
                             double latitude, double longitude, const icu::UnicodeString& type,
                             const icu::UnicodeString& cmt_header,
                             const icu::UnicodeString& cmt_body,
                             const icu::UnicodeString& cmt_footer, int32_t found);

    void SetOwner(QXPlugin* owner) { owner_ = owner; }
    QXPlugin* Owner() const { return owner_; }
    bool InstallationFailed() const { return installationFailed_; }

    // A browser string as UTF-16, one code unit per byte; null is the empty text.
    static icu::UnicodeString FromBrowserString(const char* text);

private:
    ~nsVantrelQXExchange();  // through Release only

    // Runs `work`; a failure to bind a library abandons it and sets the failure state (NS_OK).
    // Any other failure is answered NS_ERROR_OUT_OF_MEMORY or NS_ERROR_FAILURE: on 32-bit
    // Windows an exception cannot unwind through the browser's frames, so none may leave.
    template <class Work>
    nsresult Guarded(Work work);

    uint32_t refCount_ = 0;
    QXPlugin* owner_;
    qxplugin::DeviceInterface device_;
    bool installationFailed_ = false;
};

#endif
