/*
 * Answers script's calls on the element's peer by passing them to the device facade in device_ and
 * turning what those calls throw into result codes. Device calls run through Guarded, which notes
 * a library that cannot be bound in installationFailed_ and still reports success; GetErrorCount
 * and GetNextError then show that failure to script, ahead of the device's own messages. Text goes
 * out in blocks from BrowserAlloc. It comes in as 8-bit strings through the interface methods, or
 * already decoded through the two Text variants the script bridge calls.
 */
#include "nsVantrelQXExchange.h"

#include <cstring>
#include <new>

#include "BrowserFunctions.h"
#include "ByteString.h"
#include "LazyDeviceLibrary.h"

namespace {

const uint32_t kPluginVersionBlock = 36;
const uint32_t kInstallationMessageBlock = 60;

// A fixed text with its terminator in a block of exactly `blockSize` bytes.
nsresult CopyFixed(const char* text, uint32_t blockSize, char** result) {
    char* block = static_cast<char*>(qxnetscape::BrowserAlloc(blockSize));
    *result = block;
    if (!block) return NS_ERROR_OUT_OF_MEMORY;
    // Zeroed first because the text may be shorter than the block: the version takes 35 of its 36
    // bytes. The copy has no bounds check, so a text with its terminator must fit blockSize.
    std::memset(block, 0, blockSize);
    std::memcpy(block, text, std::strlen(text) + 1);
    return NS_OK;
}

nsresult CopyUtf8(const icu::UnicodeString& text, char** result) {
    const UnicodeStrUtils::ByteString bytes(text, "utf-8");
    const uint32_t length = static_cast<uint32_t>(bytes.length());
    // One byte more for the terminator, so empty text still gets a one-byte block. The script
    // bridge takes a null block for a failure.
    char* block = static_cast<char*>(qxnetscape::BrowserAlloc(length + 1));
    *result = block;
    if (!block) return NS_ERROR_OUT_OF_MEMORY;
    std::memcpy(block, bytes.data(), length);
    block[length] = '\0';
    return NS_OK;
}

}  // namespace

const char* const nsVantrelQXExchange::kPluginVersion = "1.0, Firefox (Win32), Build 135821";
const char* const nsVantrelQXExchange::kInstallationMessage =
    "Could not properly install the plugin; try reinstalling it.";

// The texts are spelled out again because sizeof on the constants would measure a pointer; a
// changed text must be changed here too. The sizes include the terminator: 34 characters make 35.
static_assert(sizeof("1.0, Firefox (Win32), Build 135821") == 35, "fits its 36-byte block");
static_assert(sizeof("Could not properly install the plugin; try reinstalling it.") == 60,
              "fills its 60-byte block");

// Takes no reference on the owner. Script may keep the peer alive longer than the plugin instance,
// whose destructor therefore sets the owner to null.
nsVantrelQXExchange::nsVantrelQXExchange(QXPlugin* owner) : owner_(owner) {}

nsVantrelQXExchange::~nsVantrelQXExchange() = default;

nsresult QX_XPCOM_CALL nsVantrelQXExchange::QueryInterface(const nsIID& iid, void** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    // Both bases derive from nsISupports separately, so a request for it is always answered
    // through the same one, keeping the object's identity pointer stable.
    if (iid.Equals(kIVantrelQXExchangeIID) || iid.Equals(kISupportsIID)) {
        *result = static_cast<nsIVantrelQXExchange*>(this);
    } else if (iid.Equals(kIClassInfoIID)) {
        *result = static_cast<nsIClassInfo*>(this);
    } else {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    AddRef();
    return NS_OK;
}

nsrefcnt QX_XPCOM_CALL nsVantrelQXExchange::AddRef() { return ++refCount_; }

nsrefcnt QX_XPCOM_CALL nsVantrelQXExchange::Release() {
    if (--refCount_ == 0) {
        delete this;
        // The member is gone after the delete, so the zero is a literal.
        return 0;
    }
    return refCount_;
}

// Runs a device call so that no exception reaches the browser's frames. A binding failure returns
// NS_OK on purpose: the call counts as taken, and script learns of the failure from the error
// queue.
template <class Work>
nsresult nsVantrelQXExchange::Guarded(Work work) {
    try {
        work();
    } catch (const qxnetscape::LibraryNotFound&) {
        installationFailed_ = true;
    } catch (const qxnetscape::FunctionNotFound&) {
        installationFailed_ = true;
    } catch (const std::bad_alloc&) {
        return NS_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return NS_ERROR_FAILURE;
    }
    return NS_OK;
}

// Null gives empty text. The unsigned read matters: 0xE9 becomes U+00E9, where a signed char would
// widen to 0xFFE9.
icu::UnicodeString nsVantrelQXExchange::FromBrowserString(const char* text) {
    icu::UnicodeString result;
    if (!text) return result;
    // Byte for byte, so 0x80 to 0xFF read as ISO-8859-1 whatever the converter defaults are.
    for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte; ++byte)
        result.append(static_cast<char16_t>(*byte));
    return result;
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::GetPluginVersion(char** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    return CopyFixed(kPluginVersion, kPluginVersionBlock, result);
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::GetErrorCount(int32_t* result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    *result = 0;
    // If the library fails to bind in this very call, the count stays 0 and the flag, tested
    // afterwards, makes it 1. With two device errors and the flag set the answer is 3.
    const nsresult guarded = Guarded([&] { *result += device_.GetErrorCount(); });
    if (installationFailed_) *result += 1;
    return guarded;
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::GetNextError(char** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    // While the flag is set, the device's queue is neither read nor shortened.
    if (installationFailed_)
        return CopyFixed(kInstallationMessage, kInstallationMessageBlock, result);
    icu::UnicodeString message;
    const nsresult peeked = Guarded([&] { message = device_.PeekNextError(); });
    if (peeked != NS_OK) return peeked;
    // A failure inside this very call is the message script should see now.
    if (installationFailed_)
        return CopyFixed(kInstallationMessage, kInstallationMessageBlock, result);
    // The message leaves the queue only once there is a block to hand it on in; without one it
    // stays for the next call.
    nsresult copied = CopyUtf8(message, result);
    if (copied != NS_OK) return copied;
    return Guarded([&] { device_.GetNextError(); });
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::GetDeviceModel(char** result) {
    if (!result) return NS_ERROR_NULL_POINTER;
    icu::UnicodeString model;
    // After a binding failure this is still NS_OK and the model stays empty, so script gets an
    // empty string and finds the reason in the error queue.
    const nsresult guarded = Guarded([&] { model = device_.GetDeviceModel(); });
    if (guarded != NS_OK) return guarded;
    return CopyUtf8(model, result);
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::AttachDevice() {
    return Guarded([&] { device_.AttachDevice(); });
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::UnattachDevice() {
    return Guarded([&] { device_.UnattachDevice(); });
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::AddWaypoint(double latitude, double longitude,
                                                        const char* label, const char* cmt,
                                                        int32_t found) {
    // Only the label is required; a null comment becomes empty text.
    if (!label) return NS_ERROR_INVALID_ARG;
    return Guarded([&] {
        device_.AddWaypoint(latitude, longitude, FromBrowserString(label), FromBrowserString(cmt),
                            found);
    });
}

// For text already decoded from UTF-8, which FromBrowserString would split into one character per
// byte.
nsresult nsVantrelQXExchange::AddWaypointText(double latitude, double longitude,
                                              const icu::UnicodeString& label,
                                              const icu::UnicodeString& cmt, int32_t found) {
    return Guarded([&] { device_.AddWaypoint(latitude, longitude, label, cmt, found); });
}

nsresult QX_XPCOM_CALL nsVantrelQXExchange::AddGeocache(const char* id, const char* label,
                                                        double latitude, double longitude,
                                                        const char* type, const char* cmt_header,
                                                        const char* cmt_body,
                                                        const char* cmt_footer, int32_t found) {
    if (!id || !label) return NS_ERROR_INVALID_ARG;
    // The strings are converted inside the guard, so an exception there becomes a result code too.
    return Guarded([&] {
        device_.AddGeocache(FromBrowserString(id), FromBrowserString(label), latitude, longitude,
                            FromBrowserString(type), FromBrowserString(cmt_header),
                            FromBrowserString(cmt_body), FromBrowserString(cmt_footer), found);
    });
}

nsresult nsVantrelQXExchange::AddGeocacheText(
    const icu::UnicodeString& id, const icu::UnicodeString& label, double latitude,
    double longitude, const icu::UnicodeString& type, const icu::UnicodeString& cmt_header,
    const icu::UnicodeString& cmt_body, const icu::UnicodeString& cmt_footer, int32_t found) {
    return Guarded([&] {
        device_.AddGeocache(id, label, latitude, longitude, type, cmt_header, cmt_body,
                            cmt_footer, found);
    });
}
