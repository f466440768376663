// A private registry and the COM runtime's side of loading QXPluginForIE: register the built
// module, then find the Browser Helper Object in the registry, load the module from its
// InprocServer32 path and create the object through its class factory, as the browser does.
#ifndef QX_IE_ADAPTER_TESTS_SERVER_HARNESS_H
#define QX_IE_ADAPTER_TESTS_SERVER_HARNESS_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FakeBrowser.h"
#include "com/ServerModule.h"

namespace fakeie {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxie-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        registryPath_ = dir_ + "/registry.reg";
        ::setenv("QX_REGISTRY_FILE", registryPath_.c_str(), 1);
    }
    void TearDown() override {
        factory_.Reset();
        runtime_.reset();
        ::unsetenv("QX_REGISTRY_FILE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // DllRegisterServer (or DllUnregisterServer) of the module at path, as a registration tool.
    static HRESULT CallRegistration(const std::string& path, bool registering) {
        std::unique_ptr<InprocServerModule> module;
        std::string why;
        HRESULT hr = InprocServerModule::Load(path, &module, &why);
        EXPECT_EQ(hr, S_OK) << why;
        if (FAILED(hr)) return hr;
        return registering ? module->RegisterServer() : module->UnregisterServer();
    }

    // The registered helper object's class factory, reached through the registry only.
    void LoadRegisteredServer() {
        std::vector<std::string> helpers = RegisteredHelperObjects();
        ASSERT_EQ(helpers.size(), 1u);
        ASSERT_TRUE(GuidFromString(helpers[0], &clsid_));
        std::string path;
        ASSERT_EQ(GetInprocServerPath(clsid_, &path), S_OK);
        std::string why;
        ASSERT_EQ(InprocServerModule::Load(path, &runtime_, &why), S_OK) << why;
        ASSERT_EQ(runtime_->GetClassObject(clsid_, IID_IClassFactory, factory_.OutVoid()), S_OK);
        ASSERT_TRUE(factory_);
    }

    ComPtr<IUnknown> CreateHelper() {
        ComPtr<IUnknown> object;
        EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IUnknown, object.OutVoid()), S_OK);
        return object;
    }

    std::string dir_;
    std::string registryPath_;
    CLSID clsid_{};
    // Declared first so that it is destroyed last: the module outlives its objects.
    std::unique_ptr<InprocServerModule> runtime_;
    ComPtr<IClassFactory> factory_;
};

}  // namespace fakeie

#endif
