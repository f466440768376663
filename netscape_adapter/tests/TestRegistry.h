// The machine registry for a test: a temporary file named by QX_REGISTRY_FILE, holding the
// installation value.
#ifndef QX_NETSCAPE_TESTS_TEST_REGISTRY_H
#define QX_NETSCAPE_TESTS_TEST_REGISTRY_H

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "registry/Registry.h"

namespace driver {

// A temporary directory holding the registry file; removed with everything in it.
class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/qx-netscape-XXXXXX";
        if (!::mkdtemp(pattern)) ADD_FAILURE() << "Could not create a temporary directory.";
        path_ = pattern;
    }
    ~TempDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Points QX_REGISTRY_FILE at a file of its own and writes the installation value into it.
class Registry {
public:
    Registry() : file_(directory_.Path() + "/registry.reg") {
        ::setenv("QX_REGISTRY_FILE", file_.c_str(), 1);
    }
    ~Registry() { ::unsetenv("QX_REGISTRY_FILE"); }

    void SetInstPath(const std::string& path) {
        qxreg::Store store(qxreg::Store::Mode::Write, file_);
        store.SetString(qxreg::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", path);
        store.Commit();
    }
    void SetInstPathDword(uint32_t value) {
        qxreg::Store store(qxreg::Store::Mode::Write, file_);
        store.SetDword(qxreg::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", value);
        store.Commit();
    }
    void CreateKeyOnly() {
        qxreg::Store store(qxreg::Store::Mode::Write, file_);
        store.CreateKey(qxreg::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb");
        store.Commit();
    }
    const std::string& Directory() const { return directory_.Path(); }

private:
    TempDirectory directory_;
    std::string file_;
};

}  // namespace driver

#endif
