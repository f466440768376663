/*
 * Runs the built qxregsvr program through the shell and checks its exit status, its printed text
 * and the registry entry it leaves behind. The fixture sets QX_REGISTRY_FILE to a file in a fresh
 * temporary directory before each test; the child inherits that variable, so what it writes can be
 * read back here through qxreg. One test drops the variable for its child, to reach the failure
 * when no registry location can be found.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/Registry.h"

namespace {

using ::testing::HasSubstr;

// The status is the exit code, or -1 if the shell could not be started or did not exit normally.
struct Outcome {
    int status;
    std::string output;
};

// Runs qxregsvr with the arguments, stdout and stderr together.
Outcome RunQxRegsvr(const std::string& args, const std::string& workingDirectory = ".") {
    // The arguments go in unquoted so that the shell splits them, which is why callers wrap each
    // path in Quoted. A failed cd skips the program, and its status is reported instead.
    std::string command = "cd '" + workingDirectory + "' && " + QXREGSVR_PATH + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    Outcome outcome{-1, ""};
    if (pipe == nullptr) return outcome;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) outcome.output.append(buf, n);
    // Output is read to its end first, so the child cannot block on a full pipe. The result is a
    // wait status, not an exit code, and has to be decoded.
    int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The path must not contain a single quote, which would end the quoting early.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

class QxRegsvrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array, copied to dir_
        // only afterwards.
        char pattern[] = "/tmp/qxregsvr-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("QX_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QX_REGISTRY_FILE");
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

const char kInproc[] = "CLSID\\{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}\\InprocServer32";

TEST_F(QxRegsvrTest, RegistersAndUnregistersTheModule) {
    Outcome reg = RunQxRegsvr(Quoted(QX_IE_MODULE_PATH));
    EXPECT_EQ(reg.status, 0) << reg.output;
    EXPECT_EQ(reg.output, std::string("DllRegisterServer in ") + QX_IE_MODULE_PATH + " succeeded.\n");
    EXPECT_EQ(qxreg::ReadString(qxreg::Root::ClassesRoot, kInproc, ""), QX_IE_MODULE_PATH);

    // The silent run repeats the registration, so the unregistration below still has an entry to
    // remove.
    Outcome silent = RunQxRegsvr("/s " + Quoted(QX_IE_MODULE_PATH));
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.output, "");

    Outcome unreg = RunQxRegsvr("-u " + Quoted(QX_IE_MODULE_PATH));
    EXPECT_EQ(unreg.status, 0) << unreg.output;
    EXPECT_EQ(unreg.output,
              std::string("DllUnregisterServer in ") + QX_IE_MODULE_PATH + " succeeded.\n");
    EXPECT_FALSE(qxreg::ReadString(qxreg::Root::ClassesRoot, kInproc, ""));
}

TEST_F(QxRegsvrTest, ABareFileNameIsAModuleInTheCurrentDirectory) {
    // The copy's path differs from QX_IE_MODULE_PATH, so the value read back shows that the bare
    // name was joined to the child's working directory.
    std::filesystem::copy_file(QX_IE_MODULE_PATH, dir_ + "/QXPluginForIE.so");
    Outcome reg = RunQxRegsvr("QXPluginForIE.so", dir_);
    EXPECT_EQ(reg.status, 0) << reg.output;
    EXPECT_EQ(qxreg::ReadString(qxreg::Root::ClassesRoot, kInproc, ""), dir_ + "/QXPluginForIE.so");
}

TEST_F(QxRegsvrTest, ReportsEachKindOfFailureAsASentence) {
    // Each round adds 16 characters: a 25-character dir_ ends at 281 after 16 rounds, while every
    // single directory name stays short enough to create.
    std::string deep = dir_;
    while (deep.size() < 280) deep += "/directory-level";
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(QX_IE_MODULE_PATH, deep + "/QXPluginForIE.so");

    // Only the start and end of each message are compared, leaving the text between them free; an
    // empty end skips the second check.
    const struct {
        std::string args;
        int status;
        std::string start;
        std::string end;
    } cases[] = {
        {"", 2, "Usage: qxregsvr", ""},
        {"/x " + Quoted(QX_IE_MODULE_PATH), 2, "qxregsvr: The argument /x is not understood.", ""},
        {Quoted(dir_ + "/missing.so"), 3, "qxregsvr: The module " + dir_ + "/missing.so could not be loaded: ", ".\n"},
        {Quoted(QX_OTHER_LIBRARY_PATH), 4, "qxregsvr: The module " + std::string(QX_OTHER_LIBRARY_PATH) + " was loaded, but", ".\n"},
        {Quoted(deep + "/QXPluginForIE.so"), 5, "qxregsvr: DllRegisterServer in " + deep,
         "failed: The module path is too long to register (0x8007007A).\n"},
        {"/i " + Quoted(dir_ + "/missing.so"), 6, "qxregsvr: The module", "(0x80070002).\n"},
    };
    for (const auto& c : cases) {
        Outcome o = RunQxRegsvr(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.output;
        EXPECT_EQ(o.output.compare(0, c.start.size(), c.start), 0) << o.output;
        if (!c.end.empty()) {
            // Without this guard the unsigned subtraction below would wrap on short output and
            // substr would throw.
            ASSERT_GE(o.output.size(), c.end.size()) << o.output;
            EXPECT_EQ(o.output.substr(o.output.size() - c.end.size()), c.end) << o.output;
        }
    }
}

// Without HOME and XDG_CONFIG_HOME there is nowhere to keep the user's registry: the failure
// says so and where it would look, not only that the registry could not be written.
TEST_F(QxRegsvrTest, WithoutAPerUserLocationSaysWhyAndWhereItWouldLook) {
    if (::access(QX_MACHINE_REGISTRY_FILE, F_OK) == 0) GTEST_SKIP() << "a system-wide registry";
    // RunQxRegsvr has no place for a prefix before the program, so the command is built here. env
    // removes the variables for the child alone, including the one SetUp set.
    const std::string command = std::string("env -u HOME -u XDG_CONFIG_HOME -u QX_REGISTRY_FILE ") + QXREGSVR_PATH +
                                " " + Quoted(QX_IE_MODULE_PATH) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << output;
    EXPECT_THAT(output, HasSubstr("The registry could not be written (0x8007001D). There is no per-user location "
                                  "for the registry file, because neither HOME nor XDG_CONFIG_HOME is set"));
    EXPECT_THAT(output, HasSubstr("$XDG_CONFIG_HOME/vantrel-qx/registry.reg, or else "
                                  "$HOME/.config/vantrel-qx/registry.reg. Set one of them, or QX_REGISTRY_FILE"));
}

TEST_F(QxRegsvrTest, PrintsTheVersionBlock) {
    Outcome o = RunQxRegsvr("/i " + Quoted(QX_IE_MODULE_PATH));
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.output.find("CompanyName=Vantrel\n"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("FileVersion=1.0.0.1\n"), std::string::npos) << o.output;
}

}  // namespace
