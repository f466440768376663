/*
 * Checks qxreg::Store and qxreg::ReadString against real files: a test writes through a Store or
 * by hand, then looks at the text on disk or at what a later Store or ReadString gets from it. A
 * writing Store is closed before the next one opens, because its lock lasts until it is destroyed
 * and a second writer in this process would wait forever. Tests of crashes and concurrency fork
 * children, which leave through _exit so that the rest of the test run does not continue in them.
 * The two path tests change the process environment instead of using the temporary directory.
 */
#include "registry/Registry.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qxreg::Root;
using qxreg::Store;

// Gives a test its own directory and a store path in a subfolder that does not exist yet, so a
// test that starts with a writing Store also checks that the missing folder gets made.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array. It creates
        // the directory with mode 0700, which the Store's check of folders accepts.
        char tmpl[] = "/tmp/qxreg-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/sub/registry.reg";
    }
    // Runs even when SetUp failed; dir_ is then empty and rm -f with no operand removes nothing.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // A missing file reads as an empty string, so a comparison with the expected text also fails
    // when nothing was written.
    std::string ReadFile() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Goes around the Store, with no lock and no format check, to plant content that a Store would
    // not write. The file's mode comes from the umask: 022 gives 0644, which the Store accepts.
    void WriteFile(const std::string& text) const {
        std::system(("mkdir -p " + dir_ + "/sub").c_str());
        std::ofstream(path_) << text;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(RegistryTest, CommitWritesRegFormatAndReadsBackCaseInsensitively) {
    {
        Store store(Store::Mode::Write, path_);
        // The quotes in the text must come out as \" in the file, and the backslash in the next
        // value as a doubled one.
        store.SetString(Root::ClassesRoot, "CLSID\\{ABC}", "", "Vantrel \"GPS\" Link");
        store.SetString(Root::ClassesRoot, "CLSID\\{ABC}\\InprocServer32", "",
                        "/opt/it's here\\lib.so");
        store.SetString(Root::ClassesRoot, "CLSID\\{ABC}\\InprocServer32", "ThreadingModel",
                        "Apartment");
        // A key without values has to survive too; it shows up as a bare section line.
        store.CreateKey(Root::ClassesRoot, "CLSID\\{ABC}\\Programmable");
        store.SetDword(Root::LocalMachine, "SOFTWARE\\X", "NoExplorer", 1);
        store.Commit();
    }
    // CLSID and SOFTWARE were only created as missing parents, yet they get sections of their own,
    // parents before children. The default value is written as @ and the DWORD 1 as eight hex
    // digits.
    EXPECT_EQ(ReadFile(),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CLASSES_ROOT\\CLSID]\n\n"
              "[HKEY_CLASSES_ROOT\\CLSID\\{ABC}]\n"
              "@=\"Vantrel \\\"GPS\\\" Link\"\n\n"
              "[HKEY_CLASSES_ROOT\\CLSID\\{ABC}\\InprocServer32]\n"
              "@=\"/opt/it's here\\\\lib.so\"\n"
              "\"ThreadingModel\"=\"Apartment\"\n\n"
              "[HKEY_CLASSES_ROOT\\CLSID\\{ABC}\\Programmable]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n"
              "\"NoExplorer\"=dword:00000001\n\n");

    // Starts from the file alone, so the lookups below prove what was stored and not what the
    // writer had in memory. Their different case checks that names match without regard to it.
    Store reader(Store::Mode::Read, path_);
    EXPECT_EQ(reader.QueryString(Root::ClassesRoot, "clsid\\{abc}\\inprocserver32", ""),
              "/opt/it's here\\lib.so");
    EXPECT_EQ(reader.QueryString(Root::ClassesRoot, "CLSID\\{ABC}", ""), "Vantrel \"GPS\" Link");
    EXPECT_EQ(reader.QueryDword(Root::LocalMachine, "software\\x", "noexplorer"), 1u);
    // The value exists but is a DWORD, so the string query answers nothing instead of converting
    // it.
    EXPECT_FALSE(reader.QueryString(Root::LocalMachine, "SOFTWARE\\X", "NoExplorer"));
    EXPECT_TRUE(reader.KeyExists(Root::ClassesRoot, "CLSID\\{ABC}\\Programmable"));
    // CLSID exists only below the other root; the two trees must not mix.
    EXPECT_FALSE(reader.KeyExists(Root::LocalMachine, "CLSID"));
    EXPECT_EQ(reader.SubkeyNames(Root::ClassesRoot, "CLSID\\{ABC}"),
              (std::vector<std::string>{"InprocServer32", "Programmable"}));
    // Parsing and writing again must give the same bytes, otherwise a rewrite would alter keys
    // that nobody touched.
    EXPECT_EQ(reader.Serialize(), ReadFile());
}

// Works on one snapshot from start to end without a Commit, so the steps build on each other and
// their order matters.
TEST_F(RegistryTest, DeletesTreesValuesAndOnlyEmptyKeys) {
    Store store(Store::Mode::Write, path_);
    store.SetString(Root::ClassesRoot, "A\\B\\C", "v", "1");
    store.SetString(Root::ClassesRoot, "A", "w", "2");
    // B still has the subkey C, so it must stay.
    EXPECT_FALSE(store.DeleteKeyIfEmpty(Root::ClassesRoot, "A\\B"));
    // Finds w under the name W; the repeat on the next line answers false because the value is
    // gone.
    EXPECT_TRUE(store.DeleteValue(Root::ClassesRoot, "A", "W"));
    EXPECT_FALSE(store.DeleteValue(Root::ClassesRoot, "A", "w"));
    // C holds the value v but no subkeys. Values do not count as content here and go with the key.
    EXPECT_TRUE(store.DeleteKeyIfEmpty(Root::ClassesRoot, "A\\B\\C"));
    // Brings C back as a missing parent of D, so that the next deletion has two levels below B to
    // remove.
    store.SetString(Root::ClassesRoot, "A\\B\\C\\D", "", "x");
    EXPECT_TRUE(store.DeleteTree(Root::ClassesRoot, "a\\b"));
    EXPECT_FALSE(store.KeyExists(Root::ClassesRoot, "A\\B\\C\\D"));
    EXPECT_TRUE(store.KeyExists(Root::ClassesRoot, "A"));
    EXPECT_FALSE(store.DeleteTree(Root::ClassesRoot, "A\\B"));
    // The empty path is the root itself, which cannot be deleted, so the answer is false.
    EXPECT_FALSE(store.DeleteTree(Root::ClassesRoot, ""));
}

// The hex value runs over two lines by a trailing backslash. The Store does not interpret it and
// has to carry both lines through unchanged.
TEST_F(RegistryTest, UnknownValueKindsSurviveARewrite) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
        "\"Blob\"=hex:01,02,\\\n"
        "  03,04\n"
        "\"Name\"=\"kept\"\n\n";
    WriteFile(text);
    {
        Store store(Store::Mode::Write, path_);
        // Adds a key elsewhere in the tree; the commit rewrites the whole file, including the
        // section that was planted by hand.
        store.SetString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", "/opt/qx");
        store.Commit();
    }
    std::string after = ReadFile();
    EXPECT_NE(after.find("\"Blob\"=hex:01,02,\\\n  03,04\n"), std::string::npos) << after;
    EXPECT_EQ(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Other", "Name", path_), "kept");
}

// One broken file per parser complaint, with a fragment that the message must contain. For example
// dword:1 has one digit where eight are required.
TEST_F(RegistryTest, MalformedFilesAreRefusedAndNeverOverwritten) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"[HKEY_CLASSES_ROOT\\A]\n", "header line is missing"},
        {"Windows Registry Editor Version 5.00\n\"v\"=\"x\"\n", "before any key"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n", "outside"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A\n", "closing bracket"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\n\"v\"=\"open\n",
         "string value"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\n\"v\"=dword:1\n",
         "8 hex digits"},
        {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A]\nv=\"x\"\n", "not quoted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(c.text);
        try {
            // Opening for writing takes the lock before the file is parsed. The throwing
            // constructor must release it, or the next round of the loop would block here forever.
            Store store(Store::Mode::Write, path_);
            ADD_FAILURE() << "a malformed file was accepted";
        } catch (const qxreg::RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("at line"), std::string::npos) << e.what();
            // 0 tells a format error from a failed system call, which would carry its errno.
            EXPECT_EQ(e.SystemError(), 0);
        }
        // A writer that could not read the file must leave it byte for byte as it was, so that a
        // damaged registry can still be repaired by hand.
        EXPECT_EQ(ReadFile(), c.text);
        EXPECT_FALSE(qxreg::ReadString(Root::ClassesRoot, "A", "v", path_));
    }
}

TEST_F(RegistryTest, ReadStringAnswersNothingForMissingStoreKeyOrNonString) {
    // No file exists yet: the store loads as an empty registry and the key is simply missing.
    EXPECT_FALSE(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                                   path_));
    {
        Store store(Store::Mode::Write, path_);
        store.SetDword(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", 7);
        store.Commit();
    }
    // Now the key and value exist, but 7 was stored as a DWORD, which counts as no string.
    EXPECT_FALSE(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                                   path_));
    Store reader(Store::Mode::Read, path_);
    // A reading Store holds no lock, so changes to it are refused at once and not only at Commit.
    EXPECT_THROW(reader.SetString(Root::LocalMachine, "A", "", "x"), std::logic_error);
}

TEST_F(RegistryTest, UncommittedChangesOfACrashedWriterLeaveTheFileAsItWas) {
    {
        Store store(Store::Mode::Write, path_);
        store.SetString(Root::ClassesRoot, "Kept", "", "before");
        store.Commit();
    }
    // Taken after the writer above is destroyed; had it still held the lock, the child would block
    // and waitpid below would never return.
    const std::string before = ReadFile();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store store(Store::Mode::Write, path_);
        // Changes the child's snapshot only. Neither the deletion nor the new key may reach the
        // file without a Commit.
        store.DeleteTree(Root::ClassesRoot, "Kept");
        store.SetString(Root::ClassesRoot, "Half", "", "written");
        ::_exit(0);  // dies holding the lock, before Commit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(ReadFile(), before);
    // The dead writer's lock went with its process.
    Store store(Store::Mode::Write, path_);
    // Getting this far shows the lock is free again, and the key shows the child's deletion was
    // lost with it.
    EXPECT_TRUE(store.KeyExists(Root::ClassesRoot, "Kept"));
}

// Read-modify-write from several processes at once: without the writer lock, increments that
// overlap in the sleep are lost.
TEST_F(RegistryTest, ConcurrentWritersSerialiseTheirUpdates) {
    constexpr int kWriters = 4;
    pid_t children[kWriters];
    // By reference, so that the process ids are kept for the waiting loop below.
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 1;
            try {
                Store store(Store::Mode::Write, path_);
                // The first writer finds no file and starts from 0. The read has to happen under
                // the same lock as the write: two writers that both read 0 would both store 1.
                uint32_t n = store.QueryDword(Root::LocalMachine, "Counter", "n").value_or(0);
                ::usleep(30000);
                store.SetDword(Root::LocalMachine, "Counter", "n", n + 1);
                store.Commit();
                code = 0;
            } catch (...) {
            }
            ::_exit(code);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Store reader(Store::Mode::Read, path_);
    // Four writers adding 1 each must end at 4; a smaller number means an update was overwritten.
    EXPECT_EQ(reader.QueryDword(Root::LocalMachine, "Counter", "n"), uint32_t{kWriters});
}

// Opens, changes and commits in one call. The Store is destroyed on return, which frees the lock
// for the next call.
void Commit(const std::string& path, const char* text) {
    Store store(Store::Mode::Write, path);
    store.SetString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath", text);
    store.Commit();
}

// A file another user could have written decides which library a browser loads: refused as
// ssh refuses loose key files, while the same file and folder with safe modes are read.
TEST_F(RegistryTest, FilesAndFoldersOthersCanWriteOrOwnAreRefused) {
    const bool root = ::geteuid() == 0;  // only root can give a file to another user
    const uid_t other = 65534;
    // The modes and owner flags apply to the file, its folder sub and the test directory above it.
    // The sticky bit excuses a world-writable folder higher up, but not the file's own folder.
    const struct {
        const char* name;
        mode_t fileMode, dirMode, parentMode;
        bool fileOther, dirOther, parentOther;
        const char* why;  // null: read
    } cases[] = {
        {"safe", 0644, 0755, 0700, false, false, false, nullptr},
        {"group-writable file", 0664, 0755, 0700, false, false, false, "can be written"},
        {"world-writable file", 0646, 0755, 0700, false, false, false, "can be written"},
        {"group-writable folder", 0644, 0775, 0700, false, false, false, "folder"},
        {"sticky world-writable folder", 0644, 01777, 0700, false, false, false, "folder"},
        {"world-writable folder higher up", 0644, 0755, 0777, false, false, false, "folder"},
        {"sticky folder higher up", 0644, 0755, 01777, false, false, false, nullptr},
        {"file of another user", 0644, 0755, 0700, true, false, false, "another user"},
        {"folder of another user", 0644, 0755, 0700, false, true, false, "another user"},
        {"folder higher up of another user", 0644, 0755, 0755, false, false, true, "another user"},
    };
    const std::string sub = dir_ + "/sub";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.fileOther || c.dirOther || c.parentOther) && !root) continue;
        ::chown(dir_.c_str(), ::geteuid(), ::getegid());
        ::chmod(dir_.c_str(), 0700);
        ::chown(sub.c_str(), ::geteuid(), ::getegid());
        ::chmod(sub.c_str(), 0755);
        ::chown(path_.c_str(), ::geteuid(), ::getegid());
        ::chmod(path_.c_str(), 0644);
        // Needs the owners and modes just reset, since the previous case may have left some that
        // the Store refuses. In the first round sub and the file do not exist yet, so the results
        // of those calls are not checked.
        Commit(path_, "/opt/qx");
        ASSERT_EQ(::chmod(path_.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(path_.c_str(), c.fileOther ? other : ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chown(sub.c_str(), c.dirOther ? other : ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chown(dir_.c_str(), c.parentOther ? other : ::geteuid(), ::getegid()), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.dirMode), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), c.parentMode), 0);
        if (c.why == nullptr) {
            EXPECT_EQ(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb",
                                        "InstPath", path_),
                      "/opt/qx");
            continue;
        }
        // A writer must be refused as well, otherwise it would take over the content and write it
        // back.
        for (Store::Mode mode : {Store::Mode::Read, Store::Mode::Write}) {
            try {
                Store store(mode, path_);
                ADD_FAILURE() << "the file was read";
            } catch (const qxreg::RegistryError& e) {
                EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
                EXPECT_EQ(e.SystemError(), EACCES);
            }
        }
        // ReadString turns the refusal into no answer, so its callers see no exception.
        EXPECT_FALSE(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb",
                                       "InstPath", path_));
    }
    ::chmod(sub.c_str(), 0755);
    ::chown(sub.c_str(), ::geteuid(), ::getegid());
    ::chown(dir_.c_str(), ::geteuid(), ::getegid());
    ::chmod(dir_.c_str(), 0700);
}

TEST_F(RegistryTest, RewriteKeepsTheModeAndRefusesAReadOnlyFile) {
    Commit(path_, "/opt/first");
    // 0600 is narrower than the usual mode of a new file, so keeping it shows that the mode was
    // copied from the old file.
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    Commit(path_, "/opt/second");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Replacing a file by rename needs write permission on the folder only, so a read-only file
    // stays untouched only because the Store checks the file's own mode.
    ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
    const std::string before = ReadFile();
    try {
        Commit(path_, "/opt/third");
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const qxreg::RegistryError& e) {
        EXPECT_EQ(e.SystemError(), EACCES);
        EXPECT_NE(std::string(e.what()).find("denied"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(), before);
    // Reading it is still allowed.
    EXPECT_EQ(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                                path_),
              "/opt/second");
}

TEST_F(RegistryTest, RewriteGoesThroughASymbolicLinkAndKeepsIt) {
    const std::string target = dir_ + "/elsewhere/real.reg";
    Commit(target, "/opt/old");
    std::system(("mkdir -p " + dir_ + "/sub").c_str());
    // A relative link counts from the folder that holds it, so from sub it leads to
    // elsewhere/real.reg in the test directory.
    ASSERT_EQ(::symlink("../elsewhere/real.reg", path_.c_str()), 0);
    Commit(path_, "/opt/new");
    struct stat st;
    // lstat looks at the link itself; stat would follow it and miss that a rename had put a plain
    // file in its place.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                                target),
              "/opt/new");
    // The link's own folder counts too: whoever can write it can repoint the link.
    ASSERT_EQ(::chmod((dir_ + "/sub").c_str(), 0777), 0);
    EXPECT_FALSE(qxreg::ReadString(Root::LocalMachine, "SOFTWARE\\Vantrel\\QXWeb", "InstPath",
                                   path_));
    ::chmod((dir_ + "/sub").c_str(), 0755);
}

TEST_F(RegistryTest, AWriterRemovesTheTemporaryCopiesOfACrashedOne) {
    Commit(path_, "/opt/qx");
    // Has the registry file's own name as its prefix, which marks it as a leftover of this store.
    // The other file below belongs to a different name and must stay.
    const std::string orphan = path_ + ".tmp.999999";
    std::ofstream(orphan) << "half a registry";
    const std::string unrelated = dir_ + "/sub/other.reg.tmp.1";
    std::ofstream(unrelated) << "not ours";
    Commit(path_, "/opt/qx2");
    EXPECT_NE(::access(orphan.c_str(), F_OK), 0);
    EXPECT_EQ(::access(unrelated.c_str(), F_OK), 0);
}

// Without a per-user location nothing falls back to a folder every user shares.
TEST(RegistryPathTest, NoPerUserLocationFailsWithASentence) {
    // Copied into a string because the pointer from getenv need not stay valid once the variable
    // is removed.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("QX_REGISTRY_FILE");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Asked while the variables are unset; HOME is put back right after, before a skip or failure
    // can leave the test.
    const std::string path = qxreg::DefaultStorePath();
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    // A system-wide file takes precedence over the per-user places, so the path would not be empty
    // on such a machine.
    if (::access(QX_MACHINE_REGISTRY_FILE, F_OK) == 0) GTEST_SKIP() << "a system-wide registry";
    EXPECT_EQ(path, "");
    try {
        Store store(Store::Mode::Read, path);
        ADD_FAILURE() << "a store without a location was opened";
    } catch (const qxreg::RegistryError& e) {
        EXPECT_NE(std::string(e.what()).find("no per-user location"), std::string::npos);
    }
    EXPECT_FALSE(qxreg::ReadString(Root::LocalMachine, "SOFTWARE", "x", path));
}

TEST(RegistryPathTest, EnvironmentVariableNamesTheStore) {
    ::setenv("QX_REGISTRY_FILE", "/tmp/elsewhere.reg", 1);
    // Only the path is computed, so the file does not have to exist. The variable's text comes
    // back as it is, while XDG_CONFIG_HOME below gets the folder and file name appended.
    EXPECT_EQ(qxreg::DefaultStorePath(), "/tmp/elsewhere.reg");
    ::unsetenv("QX_REGISTRY_FILE");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(qxreg::DefaultStorePath(), "/cfg/vantrel-qx/registry.reg");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
