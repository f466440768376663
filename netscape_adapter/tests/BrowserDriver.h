// A browser as the plugin meets it: it loads npqxplugin.so, hands it a function table whose
// allocator keeps account of every block, creates instances and windows, and reaches the
// scriptable peer through the scriptable IID and instance as page script would. The machine
// registry is a temporary file named by QX_REGISTRY_FILE.
#ifndef QX_NETSCAPE_TESTS_BROWSER_DRIVER_H
#define QX_NETSCAPE_TESTS_BROWSER_DRIVER_H

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "NpApi.h"
#include "ScriptBridge.h"
#include "TestRegistry.h"
#include "nsIVantrelQXExchange.h"

namespace driver {

// The browser's allocator. Every block it hands out is remembered with its size until freed.
class Allocator {
public:
    static void* Alloc(uint32_t size) {
        if (failing_) return nullptr;
        void* block = std::malloc(size ? size : 1);
        blocks_[block] = size;
        return block;
    }
    static void Free(void* block) {
        ASSERT_EQ(blocks_.erase(block), 1u) << "freed a block the browser never handed out";
        std::free(block);
    }
    // 0 when `block` is not an outstanding block.
    static uint32_t SizeOf(const void* block) {
        auto it = blocks_.find(const_cast<void*>(block));
        return it == blocks_.end() ? 0 : it->second;
    }
    static size_t Outstanding() { return blocks_.size(); }
    static void SetFailing(bool failing) { failing_ = failing; }

private:
    static inline std::map<void*, uint32_t> blocks_;
    static inline bool failing_ = false;
};

// The loaded module and its exports; loaded once per process, as a browser keeps it.
struct Module {
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc getMimeDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;

    static const Module& Get() {
        static const Module module = Load();
        return module;
    }

private:
    static Module Load() {
        Module module;
        void* handle = ::dlopen(QX_NPQXPLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << "The plugin did not load: " << ::dlerror();
            return module;
        }
        module.getEntryPoints =
            reinterpret_cast<NP_GetEntryPointsFunc>(::dlsym(handle, "NP_GetEntryPoints"));
        module.initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(handle, "NP_Initialize"));
        module.shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(handle, "NP_Shutdown"));
        module.getMimeDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(
            ::dlsym(handle, "NP_GetMIMEDescription"));
        module.getValue = reinterpret_cast<NP_GetValueFunc>(::dlsym(handle, "NP_GetValue"));
        return module;
    }
};

inline NPNetscapeFuncs BrowserTable() {
    NPNetscapeFuncs table{};
    table.size = sizeof(NPNetscapeFuncs);
    table.version = (0 << 8) | 27;
    table.memalloc = &Allocator::Alloc;
    table.memfree = &Allocator::Free;
    ScriptBridge::Fill(table);
    return table;
}

// One page script's hold on a peer: released when the script lets go.
struct PeerRelease {
    void operator()(nsIVantrelQXExchange* peer) const { peer->Release(); }
};
using PeerHandle = std::unique_ptr<nsIVantrelQXExchange, PeerRelease>;

// The browser side of the plugin: its table, and helpers to drive instances as a page does.
class Browser {
public:
    Browser() {
        funcs_.size = sizeof(NPPluginFuncs);
        const Module& module = Module::Get();
        if (!module.getEntryPoints || !module.initialize) return;
        EXPECT_EQ(module.getEntryPoints(&funcs_), NPERR_NO_ERROR);
    }

    NPError Initialize() {
        NPNetscapeFuncs table = BrowserTable();
        return Module::Get().initialize(&table);
    }

    const NPPluginFuncs& Funcs() const { return funcs_; }

    // An instance for one embedded element, with a window.
    NPError New(NPP_t& instance) {
        instance = NPP_t{nullptr, this};
        char type[] = "application/x-vantrelqx";
        NPError result = funcs_.newp(type, &instance, 1, 0, nullptr, nullptr, nullptr);
        if (result != NPERR_NO_ERROR) return result;
        NPWindow window{};
        window.window = reinterpret_cast<void*>(0x1234);
        window.type = NPWindowTypeWindow;
        return funcs_.setwindow(&instance, &window);
    }

    // What the browser does when script first touches the element: it asks for the IID, then
    // for the instance, and keeps the interface that IID names.
    PeerHandle Peer(NPP_t& instance) {
        nsIID* iid = nullptr;
        EXPECT_EQ(funcs_.getvalue(&instance, NPPVpluginScriptableIID, &iid), NPERR_NO_ERROR);
        if (!iid) return nullptr;
        nsISupports* object = nullptr;
        EXPECT_EQ(funcs_.getvalue(&instance, NPPVpluginScriptableInstance, &object),
                  NPERR_NO_ERROR);
        void* peer = nullptr;
        if (object) {
            EXPECT_EQ(object->QueryInterface(*iid, &peer), NS_OK);
            object->Release();
        }
        Allocator::Free(iid);
        return PeerHandle(static_cast<nsIVantrelQXExchange*>(peer));
    }

private:
    NPPluginFuncs funcs_{};
};

// A string the plugin handed over, taken and freed. "<null>" for a null block.
inline std::string Take(char* block) {
    if (!block) return "<null>";
    std::string text(block);
    Allocator::Free(block);
    return text;
}

inline std::string NextError(nsIVantrelQXExchange& peer) {
    char* text = nullptr;
    EXPECT_EQ(peer.GetNextError(&text), NS_OK);
    return Take(text);
}

inline int32_t ErrorCount(nsIVantrelQXExchange& peer) {
    int32_t count = -1;
    EXPECT_EQ(peer.GetErrorCount(&count), NS_OK);
    return count;
}

}  // namespace driver

#endif
