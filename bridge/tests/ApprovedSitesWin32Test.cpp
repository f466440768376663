// The approved-sites file's Windows half: written private, read back, and refused once anyone
// but the user, the system and the administrators may change the file or its folder. Wine keeps
// a file's access list as its POSIX mode (the user's entry and Everyone's, nothing else), so
// the files here try Everyone; every other kind of entry is tried on descriptors made from text.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "ApprovedSites.h"
#include "ApprovedSitesWin32.h"
#include "SitePolicy.h"

namespace qxbridge {
namespace {

// The process id and the tick count keep runs apart. GetTempPathA ends its path with a backslash,
// so none is added; the folder itself is not created here.
std::string TemporaryFolder() {
    char base[MAX_PATH];
    ::GetTempPathA(MAX_PATH, base);
    return std::string(base) + "qxbridge-sites-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetTickCount64());
}

// Adds an entry allowing `rights` to the account `sid` (SDDL form, "WD" for Everyone) on `path`.
void Allow(const std::string& path, const char* sid, const char* rights) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Windows turns the text into a mask and a SID: "FW" and "WD" give "D:(A;;FW;;;WD)", whose
    // single entry is picked out below and merged into the list on `path`.
    std::string sddl = std::string("D:(A;;") + rights + ";;;" + sid + ")";
    PSECURITY_DESCRIPTOR extra = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &extra, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL extraDacl = nullptr;
    ::GetSecurityDescriptorDacl(extra, &present, &extraDacl, &defaulted);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(extraDacl, 0, &ace));
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPLICIT_ACCESS_A entry{};
    entry.grfAccessPermissions = allowed->Mask;
    // Adds to the entries already there, so the user's own access survives. SetEntriesInAclA
    // returns the merged list as a new allocation and leaves `dacl` as it was.
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // For TRUSTEE_IS_SID this field carries a SID pointer, not a name. The SID lies inside the
    // entry, starting at SidStart, so `extra` must outlive the merge.
    entry.Trustee.ptstrName = reinterpret_cast<char*>(const_cast<DWORD*>(&allowed->SidStart));
    PACL changed = nullptr;
    ASSERT_EQ(::SetEntriesInAclA(1, &entry, dacl, &changed), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, changed, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(changed);
    ::LocalFree(extra);
    ::LocalFree(descriptor);
}

// Gives each test its own path, three new folders deep. SetUp only composes the names; the folders
// are left for SaveApprovedSites to make, so a test's first save also shows that it creates
// missing parents.
class ApprovedSitesFile : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = TemporaryFolder();
        folder_ = root_ + "\\Vantrel\\GPS Link";
        path_ = folder_ + "\\approved-sites.txt";
    }
    // Works from the inside out, because RemoveDirectoryA removes only empty folders. Results are
    // ignored, as a test may have created none of them.
    void TearDown() override {
        ::DeleteFileA(path_.c_str());
        ::RemoveDirectoryA(folder_.c_str());
        ::RemoveDirectoryA((root_ + "\\Vantrel").c_str());
        ::RemoveDirectoryA(root_.c_str());
    }
    std::string root_, folder_, path_;
};

TEST(ApprovedSitesPath, IsInTheRoamingApplicationDataFolder) {
    char roaming[MAX_PATH];
    ASSERT_TRUE(::GetEnvironmentVariableA("APPDATA", roaming, MAX_PATH));
    EXPECT_EQ(ApprovedSitesPath(), std::string(roaming) + "\\Vantrel\\GPS Link\\approved-sites.txt");
}

TEST_F(ApprovedSitesFile, WritesAFileOnlyTheUserCanChangeAndReadsBackWhatItWrote) {
    // No file yet counts as a trusted, empty list, so a first run approves no site without
    // reporting a problem.
    SiteList missing = LoadApprovedSites(path_);
    EXPECT_TRUE(missing.trusted) << missing.problem;
    EXPECT_TRUE(missing.origins.empty());
    std::string error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example", "http://localhost:8000"}, error)) << error;
    ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example", "http://localhost:8000", "https://b.example"}, error))
        << error;  // replacing the file keeps it private
    SiteList sites = LoadApprovedSites(path_);
    EXPECT_TRUE(sites.trusted) << sites.problem;
    EXPECT_EQ(sites.origins, (std::vector<std::string>{"https://a.example", "http://localhost:8000", "https://b.example"}));
    EXPECT_EQ(::GetFileAttributesA((path_ + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ApprovedSitesFile, AFileOrFolderOthersCanChangeApprovesNoSite) {
    struct Case {
        const char* what;
        bool onFolder;
        const char* sid;
        const char* rights;
        bool trusted;
    };
    // The rows that grant reading matter as much as the others: a check that refused any entry for
    // Everyone would fail them.
    const Case cases[] = {
        {"Everyone may read the file", false, "WD", "FR", true},
        {"Everyone may write the file", false, "WD", "FW", false},
        {"Everyone may read the folder", true, "WD", "FR", true},
        {"Everyone may add files to the folder", true, "WD", "0x2", false},
    };
    for (const Case& c : cases) {
        // Each case starts without the file and folder of the one before; otherwise an entry
        // granted there could still count, such as the second row's write access when the third
        // expects trust.
        std::string error;
        ::DeleteFileA(path_.c_str());
        ::RemoveDirectoryA(folder_.c_str());
        ASSERT_TRUE(SaveApprovedSites(path_, {"https://a.example"}, error)) << error;
        Allow(c.onFolder ? folder_ : path_, c.sid, c.rights);
        SiteList sites = LoadApprovedSites(path_);
        EXPECT_EQ(sites.trusted, c.trusted) << c.what << ": " << sites.problem;
        EXPECT_EQ(sites.Contains("https://a.example"), c.trusted) << c.what;
        if (!c.trusted) {
            EXPECT_NE(sites.problem.find(c.onFolder ? "is in the folder " + folder_ + ", which other users can change"
                                                    : std::string("can be changed by other users")),
                      std::string::npos)
                << sites.problem;
            // The host and the origin pass the earlier checks, so this refusal comes from the list
            // alone. It must be UntrustedFile, not NotApproved, although Contains is false as
            // well.
            EXPECT_EQ(DecideConnection("127.0.0.1:48621", std::string("https://a.example"), 48621, sites).refusal,
                      Refusal::UntrustedFile);
        }
    }
}

// The user's SID as SDDL text.
std::string UserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // Receives a TOKEN_USER and, behind it, the SID it points to. A SID takes at most 68 bytes, so
    // 256 is ample, and the buffer must stay alive until the SID has been converted to text.
    char buffer[256];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, size, &size));
    ::CloseHandle(token);
    char* text = nullptr;
    EXPECT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    std::string sid = text;
    ::LocalFree(text);
    return sid;
}

TEST(ApprovedSitesAccessList, OnlyTheUserTheSystemAndTheAdministratorsMayOwnOrChangeIt) {
    const std::string me = UserSid();
    const std::string mine = "(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    // What the answer ends with; "" for no one.
    struct Case {
        std::string sddl;
        const char* answer;
    };
    // An entry lists its type, flags, rights and, last, the account, so "WD" means changing the
    // access list in the rights field and Everyone in the account field. IO marks an entry as
    // inherit-only: it does not apply to the object itself, which is why even full access for CO
    // passes.
    const Case cases[] = {
        {"O:" + me + "D:P" + mine, ""},
        {"O:BAD:P" + mine, ""},  // made by a program running as an administrator
        {"O:SYD:P" + mine + "(A;;FR;;;WD)(A;;0x1200a9;;;BU)", ""},
        {"O:" + me + "D:P" + mine + "(A;OICIIO;FA;;;CO)(A;OICIIO;FW;;;WD)", ""},  // only for what a folder holds
        {"O:BUD:P" + mine, "Users owns it"},
        {"O:" + me + "D:P" + mine + "(A;;FW;;;BU)", "Users may change it"},
        {"O:" + me + "D:P" + mine + "(A;;GA;;;AU)", "may change it"},
        {"O:" + me + "D:P" + mine + "(A;;WD;;;WD)", "may change it"},   // its access list
        {"O:" + me + "D:P" + mine + "(A;;SD;;;WD)", "may change it"},   // deleting it
        {"O:" + me + "D:P" + mine + "(A;;0x40;;;WD)", "may change it"}, // deleting within a folder
        {"O:" + me + "D:P(D;;FW;;;WD)" + mine + "(A;;FW;;;WD)", "may change it"},  // a denial is not counted on
    };
    for (const Case& c : cases) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                           nullptr))
            << c.sddl;
        const std::string who = WhoElseMayChange(descriptor);
        ::LocalFree(descriptor);
        const std::string answer = c.answer;
        // Handled apart because every text ends with "", so the comparison of endings would accept
        // any answer.
        if (answer.empty()) {
            EXPECT_EQ(who, "") << c.sddl;
        } else {
            // Only the ending is compared, which leaves room for a prefix on the account name:
            // "BUILTIN\Users owns it" has 21 characters and the expected text 13, so the
            // comparison would start at 8. The length is tested first because the subtraction is
            // unsigned and would wrap.
            EXPECT_TRUE(who.size() >= answer.size() && who.compare(who.size() - answer.size(), answer.size(), answer) == 0)
                << c.sddl << ": \"" << who << "\"";
        }
    }
    // No access list at all (made by hand: wine's text form gives an empty list instead).
    SECURITY_DESCRIPTOR open;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    // The list is marked present but is null, which Windows takes as full access for everyone; an
    // empty list would grant access to no one.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_EQ(WhoElseMayChange(&open), "everyone may change it");
}

}  // namespace
}  // namespace qxbridge
