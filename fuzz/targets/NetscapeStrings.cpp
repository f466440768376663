// Script calls on the Netscape plugin's scriptable peer, with no receiver: the bytes choose the
// device library the peer finds, which allocation of the browser fails, and then a sequence of
// calls whose strings, doubles and ints come from the bytes too.
//
// Layout: [binding] [failing allocation, 0 for none] then calls, each an opcode byte (bit 7 asks
// for a null out-pointer) and its arguments. A string is a length byte and that many bytes, NULs
// included, handed over NUL-terminated in a block of exactly that size; length 0xFF is null.
//
// What must hold whatever the calls:
// - every incoming string becomes one UTF-16 unit of the same value per byte, up to its first NUL;
// - every call returns the result code it documents for its arguments, and queues exactly the
//   message a call without a receiver queues;
// - GetErrorCount always counts what GetNextError then yields: the queued messages oldest first,
//   or, once a load failure struck, the installation message on every call on top of them;
// - every string returned is valid UTF-8 in a block of the right size from the browser's
//   allocator, and no block is left unreturned. A message whose block the allocator refuses
//   stays queued for the next call.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <unicode/unistr.h>

#include "BrowserFunctions.h"
#include "DeviceLibrary.h"
#include "FuzzTarget.h"
#include "LazyDeviceLibrary.h"
#include "nsVantrelQXExchange.h"

namespace {

const char* const kCouldNotCreateManager = "Could not create a device manager.";
const char* const kNotConnected =
    "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting "
    "tips.";
const char* const kVersion = "1.0, Firefox (Win32), Build 135821";
const char* const kInstallation = "Could not properly install the plugin; try reinstalling it.";

// The browser's allocator: every live block with its size, and the one allocation that fails.
struct Allocator {
    std::map<void*, uint32_t> live;
    unsigned calls = 0;
    unsigned failingCall = 0;  // 0: none
};
Allocator allocator;

void* Allocate(uint32_t size) {
    if (++allocator.calls == allocator.failingCall) return nullptr;
    void* block = ::operator new(size == 0 ? 1 : size);
    allocator.live[block] = size;
    return block;
}

void Free(void* block) {
    QX_FUZZ_CHECK(allocator.live.erase(block) == 1, "A block not from the allocator was freed.");
    ::operator delete(block);
}

// Device libraries the peer can find, none of which makes a manager.
class NoManager : public qxplugin::DeviceLibrary {
public:
    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver*) override {
        return {};
    }
};
class MissingLibrary : public qxplugin::DeviceLibrary {
public:
    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver*) override {
        throw qxnetscape::LibraryNotFound("libdmGantry.so", "it is not installed");
    }
};
class MissingFunction : public qxplugin::DeviceLibrary {
public:
    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver*) override {
        throw qxnetscape::FunctionNotFound("libdmGantry.so", "CreateDeviceManager");
    }
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), end_(data + size) {}
    bool AtEnd() const { return data_ == end_; }
    uint8_t Byte() { return data_ == end_ ? 0 : *data_++; }
    template <class Number>
    Number Read() {
        unsigned char bytes[sizeof(Number)] = {};
        for (unsigned char& byte : bytes) byte = Byte();
        Number number;
        std::memcpy(&number, bytes, sizeof number);
        return number;
    }

private:
    const uint8_t* data_;
    const uint8_t* end_;
};

// A string argument in a block of exactly its size, so that reading past its NUL is an overflow.
class Text {
public:
    explicit Text(Reader& in) {
        const uint8_t length = in.Byte();
        if (length == 0xFF) return;
        block_.reset(new char[length + 1u]);
        for (unsigned i = 0; i < length; ++i) block_[i] = static_cast<char>(in.Byte());
        block_[length] = '\0';
        // What the peer must make of it: the bytes up to the first NUL, one unit each.
        for (unsigned i = 0; i < length && block_[i] != '\0'; ++i)
            expected_.append(static_cast<char16_t>(static_cast<unsigned char>(block_[i])));
        Check();
    }
    const char* get() const { return block_.get(); }
    bool IsNull() const { return !block_; }
    bool IsEmpty() const { return expected_.isEmpty(); }

private:
    void Check() const {
        const icu::UnicodeString converted = nsVantrelQXExchange::FromBrowserString(get());
        QX_FUZZ_CHECK(converted == expected_,
                      "An incoming string did not become one code unit per byte up to its NUL.");
    }

    std::unique_ptr<char[]> block_;
    icu::UnicodeString expected_;
};

bool IsUtf8(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned lead = *p++;
        if (lead < 0x80) continue;
        int more;
        uint32_t point;
        if (lead >= 0xC2 && lead <= 0xDF) more = 1, point = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) more = 2, point = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) more = 3, point = lead & 0x07;
        else return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            point = (point << 6) | (*p & 0x3F);
        }
        if ((more == 2 && point < 0x800) || (more == 3 && point < 0x10000)) return false;
        if ((point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    }
    return true;
}

// What script is owed after each call: the facade's queue as it must be, and the failure state.
struct Expected {
    std::deque<std::string> queue;
    bool installationFailed = false;

    int32_t Count() const { return static_cast<int32_t>(queue.size()) + (installationFailed ? 1 : 0); }
};

// Checks a returned string and gives its block back: `fixedSize` 0 means exactly its UTF-8 bytes
// and the terminator.
std::string TakeBlock(char* block, uint32_t fixedSize) {
    const auto found = allocator.live.find(block);
    QX_FUZZ_CHECK(found != allocator.live.end(),
                  "A string was returned in a block not from the browser's allocator.");
    const size_t length = strnlen(block, found->second);
    QX_FUZZ_CHECK(length < found->second, "A returned string has no terminator in its block.");
    QX_FUZZ_CHECK(found->second == (fixedSize ? fixedSize : length + 1),
                  "A returned string's block has the wrong size.");
    QX_FUZZ_CHECK(IsUtf8(block), "A returned string is not valid UTF-8.");
    std::string text(block, length);
    Free(block);
    return text;
}

// A string result: NS_OK with its block, or the allocator's refusal with nothing stored.
std::string StringResult(nsresult rc, char* block, uint32_t fixedSize, bool refused) {
    if (refused) {
        QX_FUZZ_CHECK(rc == NS_ERROR_OUT_OF_MEMORY && block == nullptr,
                      "A refused block was not reported as running out of memory.");
        return std::string();
    }
    QX_FUZZ_CHECK(rc == NS_OK && block != nullptr, "A string method failed.");
    return TakeBlock(block, fixedSize);
}

bool NextAllocationFails() { return allocator.calls + 1 == allocator.failingCall; }

void CheckCount(nsVantrelQXExchange& peer, const Expected& expected) {
    int32_t count = -1;
    QX_FUZZ_CHECK(peer.GetErrorCount(&count) == NS_OK, "GetErrorCount failed.");
    QX_FUZZ_CHECK(count == expected.Count(), "GetErrorCount does not count the queued messages.");
}

void GetNextError(nsVantrelQXExchange& peer, Expected& expected) {
    const bool refused = NextAllocationFails();
    char* block = nullptr;
    const nsresult rc = peer.GetNextError(&block);
    if (expected.installationFailed) {
        const std::string text = StringResult(rc, block, 60, refused);
        QX_FUZZ_CHECK(refused || text == kInstallation,
                      "After a load failure GetNextError did not give the installation message.");
        return;
    }
    const std::string text = StringResult(rc, block, 0, refused);
    if (refused) return;
    std::string front;
    if (!expected.queue.empty()) {
        front = expected.queue.front();
        expected.queue.pop_front();
    }
    QX_FUZZ_CHECK(text == front, "GetNextError did not give the oldest message.");
}

void Call(nsVantrelQXExchange& peer, Reader& in, Expected& expected, int binding) {
    const uint8_t opcode = in.Byte();
    const bool nullOut = (opcode & 0x80) != 0;
    switch (opcode & 0x7F) {
        case 0: {
            if (nullOut) {
                QX_FUZZ_CHECK(peer.GetPluginVersion(nullptr) == NS_ERROR_NULL_POINTER,
                              "GetPluginVersion took a null out-pointer.");
                break;
            }
            const bool refused = NextAllocationFails();
            char* block = nullptr;
            const nsresult rc = peer.GetPluginVersion(&block);
            const std::string text = StringResult(rc, block, 36, refused);
            QX_FUZZ_CHECK(refused || text == kVersion, "GetPluginVersion gave another text.");
            break;
        }
        case 1:
            if (nullOut)
                QX_FUZZ_CHECK(peer.GetErrorCount(nullptr) == NS_ERROR_NULL_POINTER,
                              "GetErrorCount took a null out-pointer.");
            break;  // the count is checked after every call
        case 2:
            if (nullOut)
                QX_FUZZ_CHECK(peer.GetNextError(nullptr) == NS_ERROR_NULL_POINTER,
                              "GetNextError took a null out-pointer.");
            else
                GetNextError(peer, expected);
            break;
        case 3: {
            if (nullOut) {
                QX_FUZZ_CHECK(peer.GetDeviceModel(nullptr) == NS_ERROR_NULL_POINTER,
                              "GetDeviceModel took a null out-pointer.");
                break;
            }
            const bool refused = NextAllocationFails();
            char* block = nullptr;
            const nsresult rc = peer.GetDeviceModel(&block);
            const std::string text = StringResult(rc, block, 0, refused);
            QX_FUZZ_CHECK(text.empty(), "GetDeviceModel named a model with no receiver attached.");
            break;
        }
        case 4:
            QX_FUZZ_CHECK(peer.AttachDevice() == NS_OK, "AttachDevice failed.");
            if (binding >= 2) expected.installationFailed = true;
            else expected.queue.push_back(kCouldNotCreateManager);
            break;
        case 5:
            QX_FUZZ_CHECK(peer.UnattachDevice() == NS_OK, "UnattachDevice failed.");
            break;
        case 6: {
            const double latitude = in.Read<double>();
            const double longitude = in.Read<double>();
            const Text label(in);
            const Text cmt(in);
            const int32_t found = in.Read<int32_t>();
            const nsresult rc = peer.AddWaypoint(latitude, longitude, label.get(), cmt.get(), found);
            if (label.IsNull()) {
                QX_FUZZ_CHECK(rc == NS_ERROR_INVALID_ARG, "AddWaypoint took a null label.");
                break;
            }
            QX_FUZZ_CHECK(rc == NS_OK, "AddWaypoint failed.");
            expected.queue.push_back(label.IsEmpty() ? "No label specified for waypoint."
                                                     : kNotConnected);
            break;
        }
        case 7: {
            const Text id(in);
            const Text label(in);
            const double latitude = in.Read<double>();
            const double longitude = in.Read<double>();
            const Text type(in);
            const Text header(in);
            const Text body(in);
            const Text footer(in);
            const int32_t found = in.Read<int32_t>();
            const nsresult rc = peer.AddGeocache(id.get(), label.get(), latitude, longitude,
                                                 type.get(), header.get(), body.get(),
                                                 footer.get(), found);
            if (id.IsNull() || label.IsNull()) {
                QX_FUZZ_CHECK(rc == NS_ERROR_INVALID_ARG, "AddGeocache took a null id or label.");
                break;
            }
            QX_FUZZ_CHECK(rc == NS_OK, "AddGeocache failed.");
            expected.queue.push_back(label.IsEmpty() ? "No label specified for geocache."
                                                     : kNotConnected);
            break;
        }
        default:
            break;
    }
}

}  // namespace

QX_FUZZ_TARGET(netscape_strings) {
    static NoManager noManager;
    static MissingLibrary missingLibrary;
    static MissingFunction missingFunction;
    Reader in(data, size);
    const int binding = in.Byte() & 3;
    qxplugin::DeviceLibrary* const libraries[] = {nullptr, &noManager, &missingLibrary,
                                                  &missingFunction};
    qxplugin::SetDeviceLibrary(libraries[binding]);

    allocator = Allocator();
    allocator.failingCall = in.Byte();
    NPNetscapeFuncs browser{};
    browser.size = sizeof browser;
    browser.memalloc = &Allocate;
    browser.memfree = &Free;
    qxnetscape::CopyBrowserFunctions(browser);

    nsVantrelQXExchange* peer = new nsVantrelQXExchange(nullptr);
    peer->AddRef();
    Expected expected;
    while (!in.AtEnd()) {
        Call(*peer, in, expected, binding);
        CheckCount(*peer, expected);
    }

    // What a page reads at the end: as many messages as the count says, then none.
    allocator.failingCall = 0;
    int32_t count = -1;
    QX_FUZZ_CHECK(peer->GetErrorCount(&count) == NS_OK, "GetErrorCount failed.");
    for (int32_t i = 0; i < count; ++i) GetNextError(*peer, expected);
    CheckCount(*peer, expected);
    if (!expected.installationFailed) {
        QX_FUZZ_CHECK(expected.queue.empty(), "The count left messages unread.");
        GetNextError(*peer, expected);
    }

    QX_FUZZ_CHECK(peer->Release() == 0, "The peer outlived its last reference.");
    QX_FUZZ_CHECK(allocator.live.empty(), "A block from the browser's allocator was left behind.");
    qxplugin::SetDeviceLibrary(nullptr);
}
