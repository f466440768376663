// The seam over the stand-in registry answers as the Win32 calls do: the same error codes, a
// string's bytes with their terminator, a DWORD's four bytes, the needed size when too small.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "RegistryKey.h"
#include "registry/Registry.h"

namespace {

// Checks the seam by writing a small registry file and reading it back through RegistryKey. SetUp
// makes a directory for each test, points QX_REGISTRY_FILE at a file in it and commits two values
// under LocalMachine and a default value under ClassesRoot. The tests then open keys without
// naming a file, so the variable has to be set before any Open. TearDown unsets it and deletes the
// directory.
class RegistryKeyStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/qx-registry-seam-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        file_ = directory_ + "/registry.reg";
        ::setenv("QX_REGISTRY_FILE", file_.c_str(), 1);
        qxreg::Store store(qxreg::Store::Mode::Write, file_);
        store.SetString(qxreg::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                        "C:\\Vantrel");
        store.SetDword(qxreg::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "Flags", 0x01020304);
        store.SetString(qxreg::Root::ClassesRoot, "QXPluginForIE.QXBHO", "", "Vantrel GPS Link");
        store.Commit();
    }
    void TearDown() override {
        ::unsetenv("QX_REGISTRY_FILE");
        std::system(("rm -rf '" + directory_ + "'").c_str());
    }

    std::string directory_;
    std::string file_;
};

TEST_F(RegistryKeyStandinTest, ReadsValuesAsTheirStoredBytes) {
    struct Case {
        qxregistry::Root root;
        const char* key;
        const char* value;
        std::string bytes;
    };
    // The second case asks in lower case for what was stored in mixed case. Lengths are given
    // explicitly because the expected bytes include the final zero: "C:\Vantrel" is 10 characters
    // and a zero, 11 in all.
    const Case cases[] = {
        {qxregistry::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
         std::string("C:\\Vantrel\0", 11)},
        {qxregistry::Root::LocalMachine, "software\\vantrel\\qxweb", "instpath",
         std::string("C:\\Vantrel\0", 11)},
        {qxregistry::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "Flags",
         std::string("\x04\x03\x02\x01", 4)},
        {qxregistry::Root::ClassesRoot, "QXPluginForIE.QXBHO", "",
         std::string("Vantrel GPS Link\0", 17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        qxregistry::RegistryKey key;
        ASSERT_EQ(key.Open(c.root, c.key, qxregistry::kKeyRead), qxregistry::kSuccess);
        char buffer[64];
        uint32_t size = sizeof buffer;
        ASSERT_EQ(key.QueryValue(c.value, buffer, &size), qxregistry::kSuccess);
        EXPECT_EQ(std::string(buffer, size), c.bytes);
    }
}

TEST_F(RegistryKeyStandinTest, MissingKeysAndValuesAndShortBuffersGiveTheWin32Codes) {
    qxregistry::RegistryKey key;
    // The key exists, but under LocalMachine, so the root has to count in the lookup.
    EXPECT_EQ(key.Open(qxregistry::Root::ClassesRoot, "SOFTWARE\\Vantrel\\QXWeb",
                       qxregistry::kKeyRead),
              qxregistry::kFileNotFound);
    EXPECT_FALSE(key.IsOpen());

    ASSERT_EQ(key.Open(qxregistry::Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb",
                       qxregistry::kKeyRead),
              qxregistry::kSuccess);
    char buffer[4];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(key.QueryValue("Missing", buffer, &size), qxregistry::kFileNotFound);
    // size is both input and output, so it is set back to the buffer's capacity before each call;
    // the next one changes it from 4 to the needed 11.
    size = sizeof buffer;
    EXPECT_EQ(key.QueryValue("InstPath", buffer, &size), qxregistry::kMoreData);
    EXPECT_EQ(size, 11u);

    key.Close();
    EXPECT_FALSE(key.IsOpen());
    size = sizeof buffer;
    // After Close even a value that exists is reported as not found.
    EXPECT_EQ(key.QueryValue("InstPath", buffer, &size), qxregistry::kFileNotFound);
}

}  // namespace
