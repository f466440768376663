// qxregsvr: registers or unregisters an in-process COM server module in the registry, as an
// installer does. It loads the module by path, calls its DllRegisterServer (or, with /u,
// DllUnregisterServer) and reports the result as a sentence. With /i it prints the module's
// version block instead. The registry file is the one QX_REGISTRY_FILE names.
//
// Exit status: 0 success, 2 usage, 3 the module could not be loaded, 4 an entry point is
// missing, 5 the call failed, 6 the module has no version block.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "com/Resources.h"
#include "com/ServerModule.h"
#include "registry/Registry.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "Usage: qxregsvr [/u] [/s] MODULE\n"
                 "       qxregsvr /i MODULE\n"
                 "  /u  unregister instead of register\n"
                 "  /s  silent: report failures only\n"
                 "  /i  print the module's version block\n"
                 "%s\n",
                 qxreg::DefaultStorePath().empty()
                     ? qxreg::MissingStoreLocationSentence().c_str()
                     : ("The registry file is " + qxreg::DefaultStorePath() +
                        " (set QX_REGISTRY_FILE to choose another).")
                           .c_str());
}

bool IsOption(const char* arg, char letter) {
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == (letter - 32)) &&
           arg[2] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool silent = false;
    bool info = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (IsOption(argv[i], 'u')) {
            unregister = true;
        } else if (IsOption(argv[i], 's')) {
            silent = true;
        } else if (IsOption(argv[i], 'i')) {
            info = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            Usage();
            return 0;
        } else if (module == nullptr && argv[i][0] != '-' &&
                   !(argv[i][0] == '/' && std::strlen(argv[i]) == 2)) {
            module = argv[i];
        } else {
            std::fprintf(stderr, "qxregsvr: The argument %s is not understood.\n", argv[i]);
            Usage();
            return 2;
        }
    }
    if (module == nullptr || (info && unregister)) {
        Usage();
        return 2;
    }

    if (info) {
        std::string block;
        HRESULT hr = LoadResourceFromFile(module, "VERSION", 1, &block);
        if (FAILED(hr)) {
            std::fprintf(stderr, "qxregsvr: The module %s has no readable version block: %s\n",
                         module, DescribeHResult(hr).c_str());
            return 6;
        }
        std::fwrite(block.data(), 1, block.size(), stdout);
        return 0;
    }

    // A path, as the tool's users mean it: a bare file name is in the current directory, not a
    // name for the loader to look up on its library path.
    std::string modulePath = module;
    if (modulePath.find('/') == std::string::npos) modulePath = "./" + modulePath;

    std::unique_ptr<InprocServerModule> server;
    std::string why;
    HRESULT hr = InprocServerModule::Load(modulePath, &server, &why);
    if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) {
        std::fprintf(stderr, "qxregsvr: The module %s could not be loaded: %s.\n", module,
                     why.c_str());
        return 3;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "qxregsvr: The module %s was loaded, but %s.\n", module, why.c_str());
        return 4;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    hr = unregister ? server->UnregisterServer() : server->RegisterServer();
    if (FAILED(hr)) {
        // The module hears only that the registry could not be written; the reason is here.
        const std::string location = qxreg::MissingStoreLocationSentence();
        std::fprintf(stderr, "qxregsvr: %s in %s failed: %s%s%s\n", entry, module,
                     DescribeHResult(hr).c_str(), location.empty() ? "" : " ", location.c_str());
        return 5;
    }
    if (!silent) std::printf("%s in %s succeeded.\n", entry, module);
    return 0;
}
