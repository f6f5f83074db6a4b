#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake/fake_platform.h"
#include "settings/settings.h"

namespace {

// Path for the service name "svc", without the HKLM root, because the fake's registry is indexed
// by the path alone.
const std::string key = "SOFTWARE\\Holmvik\\kestrun\\svc";

TEST(Settings, WriteCreatesTheKeyAndStoresTheTextWithItsNul)
{
    FakePlatform platform;
    EXPECT_EQ(write_service_setting("svc", "Command", "prog a"), 0);
    EXPECT_EQ(platform.names(), (std::vector<std::string>{"RegCreateKeyExA", "RegSetValueExA", "RegCloseKey"}));
    EXPECT_EQ(platform.args_of("RegCreateKeyExA"), "HKLM,\"" + key + "\",0,NULL,0,0x20006,NULL,NULL");
    // The size counts the terminator: six characters of "prog a" plus the NUL make 7. Type 1 is
    // REG_SZ.
    EXPECT_EQ(platform.args_of("RegSetValueExA"), "key:svc,\"Command\",0,1,\"prog a\",7");
    // The explicit length keeps the NUL in the expected string; building it from the literal alone
    // would stop at six bytes.
    EXPECT_EQ(platform.registry[key]["Command"], std::string("prog a\0", 7));
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Settings, EmptyTextIsOneByteAndReadsBackEmpty)
{
    FakePlatform platform;
    EXPECT_EQ(write_service_setting("svc", "WorkDir", ""), 0);
    EXPECT_EQ(platform.registry[key]["WorkDir"], std::string("\0", 1));
    // Starts non-empty so that the empty result proves the read wrote to the buffer.
    char buffer[260] = "old";
    EXPECT_EQ(read_service_setting("svc", "WorkDir", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(Settings, WriteReplacesAnExistingValue)
{
    FakePlatform platform;
    write_service_setting("svc", "LogFile", "a.log");
    write_service_setting("svc", "LogFile", "b.log");
    char buffer[260];
    EXPECT_EQ(read_service_setting("svc", "LogFile", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "b.log");
}

TEST(Settings, ReadOpensWithKeyReadAndClosesTheKey)
{
    FakePlatform platform;
    platform.registry[key]["Command"] = std::string("x y\0", 4);
    char buffer[8192];
    EXPECT_EQ(read_service_setting("svc", "Command", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "x y");
    EXPECT_EQ(platform.args_of("RegOpenKeyExA"), "HKLM,\"" + key + "\",0,0x20019");
    EXPECT_EQ(platform.args_of("RegQueryValueExA"), "key:svc,\"Command\",NULL,8192");
    EXPECT_EQ(platform.names(), (std::vector<std::string>{"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"}));
    EXPECT_EQ(platform.open_count(), 0u);
}

// With no key to open, the read fails before it touches the buffer, so a default the caller put
// there survives. A key that lacks only the value gives the same error but empties the buffer, as
// the next test shows.
TEST(Settings, MissingKeyLeavesTheBufferAndTheCause)
{
    FakePlatform platform;
    char buffer[260] = "untouched";
    EXPECT_EQ(read_service_setting("svc", "WorkDir", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Settings, MissingValueEmptiesTheBufferAndLeavesTheCause)
{
    FakePlatform platform;
    // Another value makes the key exist, so the open succeeds and the failure comes from the
    // query.
    platform.registry[key]["WorkDir"] = std::string("\0", 1);
    platform.last_error = 997; // a stale value must not survive
    char buffer[8192] = "stale";
    EXPECT_EQ(read_service_setting("svc", "Command", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(platform.last_error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform.open_count(), 0u);
}

struct FitCase {
    std::string data; // bytes as stored
    // Must stay below the 300 bytes of the test's buffer, since the byte at this index is checked
    // as a guard.
    int capacity;
    int result;
    std::string text; // what the buffer then holds
};

class SettingsFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(SettingsFit, BufferAlwaysHoldsATerminatedStringWithinItsCapacity)
{
    FakePlatform platform;
    platform.registry[key]["WorkDir"] = GetParam().data;
    char buffer[300];
    // The filler makes both faults visible: a missing terminator leaves no NUL within the
    // capacity, and an overrun changes the byte just after it.
    memset(buffer, '*', sizeof buffer);
    int capacity = GetParam().capacity;
    EXPECT_EQ(read_service_setting("svc", "WorkDir", buffer, capacity), GetParam().result);
    // Stops the test here if there is no NUL, because building a std::string from the buffer next
    // would run on past the capacity.
    ASSERT_NE(memchr(buffer, '\0', (size_t)capacity), nullptr);
    EXPECT_EQ(std::string(buffer), GetParam().text);
    EXPECT_EQ(buffer[capacity], '*'); // nothing written past the capacity
    if (GetParam().result != 0) {
        EXPECT_EQ(platform.last_error, (DWORD)ERROR_MORE_DATA);
    }
}

// The limit is on the terminated length. 259 bytes stored without a NUL get one at index 259 and
// just fill the 260; 260 such bytes leave no room for it, so the read gives -1 and an empty
// string, not a cut one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFit,
    ::testing::Values(
        // 259 characters and the NUL fit the host's 260 bytes; 260 do not.
        FitCase{std::string(259, 'd') + '\0', 260, 0, std::string(259, 'd')},
        FitCase{std::string(260, 'd') + '\0', 260, -1, ""},
        // Data written without its NUL: terminated where there is room...
        FitCase{"abc", 260, 0, "abc"}, FitCase{std::string(259, 'e'), 260, 0, std::string(259, 'e')},
        // ... and refused where there is not.
        FitCase{std::string(260, 'e'), 260, -1, ""},
        // No data at all reads as an empty string.
        FitCase{"", 260, 0, ""}));

// A name must be a single path component. The check comes before any registry call, and the
// refused read leaves the buffer as it was.
TEST(Settings, NamesThatWouldReshapeTheKeyPathAreRefusedUntouched)
{
    for (const char *name : {"", "a\\b", "..\\x", "a/b"}) {
        FakePlatform platform;
        char buffer[16] = "keep";
        EXPECT_EQ(read_service_setting(name, "Command", buffer, sizeof buffer), -1) << name;
        EXPECT_EQ(platform.last_error, (DWORD)ERROR_INVALID_NAME) << name;
        EXPECT_STREQ(buffer, "keep");
        EXPECT_EQ(write_service_setting(name, "Command", "x"), ERROR_INVALID_NAME) << name;
        EXPECT_TRUE(platform.calls.empty()) << name;
    }
}

// The first failure is the one reported, and it ends the work. Each block has its own fake, so
// planted failures do not carry over.
TEST(Settings, WriteReportsTheFailingStep)
{
    {
        FakePlatform platform;
        platform.fail("RegCreateKeyExA", ERROR_ACCESS_DENIED);
        EXPECT_EQ(write_service_setting("svc", "Command", "x"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(platform.count("RegSetValueExA"), 0);
    }
    {
        FakePlatform platform;
        platform.fail("RegSetValueExA", ERROR_ACCESS_DENIED);
        // Both the set and the close fail here; the close error must not hide the earlier access
        // denial.
        platform.fail("RegCloseKey", ERROR_INVALID_HANDLE);
        EXPECT_EQ(write_service_setting("svc", "Command", "x"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(platform.open_count(), 0u);
    }
    {
        FakePlatform platform;
        // With the earlier steps successful, a failing close still makes the write fail.
        platform.fail("RegCloseKey", ERROR_INVALID_HANDLE);
        EXPECT_EQ(write_service_setting("svc", "Command", "x"), ERROR_INVALID_HANDLE);
    }
}

TEST(Settings, KeyPathIsCutAt511Characters)
{
    FakePlatform platform;
    std::string name(600, 'n');
    write_service_setting(name.c_str(), "Command", "x");
    // The prefix takes 25 characters, so 486 of the 600 in the name remain.
    std::string expected = ("SOFTWARE\\Holmvik\\kestrun\\" + name).substr(0, 511);
    EXPECT_EQ(platform.registry.count(expected), 1u);
}

} // namespace

namespace {

TEST(Settings, ProtectionGivesTheKeyAProtectedListOfSystemAndAdministrators)
{
    // A new key, and one left from before with a value in it.
    for (bool existed : {false, true}) {
        FakePlatform platform;
        if (existed)
            platform.registry[key]["Command"] = std::string("old\0", 4);
        // Creating a key that already exists opens it and keeps its values, so one call sequence
        // serves both rounds of the loop.
        protect_settings_key("svc");
        EXPECT_EQ(platform.names_among({"RegOpenKeyExA", "RegCreateKeyExA", "RegSetKeySecurity", "RegCloseKey"}),
                  (std::vector<std::string>{"RegCreateKeyExA", "RegSetKeySecurity", "RegCloseKey"}));
        // KEY_WRITE and WRITE_DAC, which setting the list needs.
        EXPECT_EQ(platform.args_of("RegCreateKeyExA"), "HKLM,\"" + key + "\",0,NULL,0,0x60006,NULL,NULL");
        EXPECT_EQ(platform.args_of("RegSetKeySecurity"),
                  fmt("%s,0x%lx", key.c_str(),
                      (unsigned long)(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION)));
        const FakePlatform::KeySecurity &seen = platform.key_security[key];
        // The protected flag keeps inheritable entries of the parent key out of this list; without
        // it they would add to the three below.
        EXPECT_EQ(seen.control, (unsigned)(SE_DACL_PRESENT | SE_DACL_PROTECTED));
        // An 8-byte list header plus entries of 20, 24 and 40 bytes. Each entry is 8 bytes and its
        // SID, and a SID is 8 bytes plus 4 per sub-authority: 12, 16 and 32.
        EXPECT_EQ(seen.dacl_size, 92u);
        ASSERT_EQ(seen.entries.size(), 3u);
        // Mask 0xf003f is KEY_ALL_ACCESS, and flag 0x2 passes the entry on to subkeys.
        EXPECT_EQ(seen.entries[0], "type=0 flags=0x2 mask=0xf003f S-1-5-18");
        EXPECT_EQ(seen.entries[1], "type=0 flags=0x2 mask=0xf003f S-1-5-32-544");
        // The service itself may read, nothing more.
        EXPECT_EQ(seen.entries[2].rfind("type=0 flags=0x2 mask=0x20019 S-1-5-80-", 0), 0u) << seen.entries[2];
        EXPECT_EQ(platform.open_count(), 0u);
        if (existed) {
            EXPECT_EQ(platform.registry[key]["Command"], std::string("old\0", 4));
        }
    }
}

TEST(Settings, ProtectionTouchesNothingForABadNameAndSurvivesARefusal)
{
    FakePlatform platform;
    protect_settings_key("");
    protect_settings_key("a\\b");
    EXPECT_TRUE(platform.calls.empty());
    platform.fail("RegSetKeySecurity", ERROR_ACCESS_DENIED);
    protect_settings_key("svc");
    // The refused security call comes after the key was opened, so the key must still be closed.
    EXPECT_EQ(platform.count("RegCloseKey"), 1);
    platform.fail("RegCreateKeyExA", ERROR_ACCESS_DENIED);
    protect_settings_key("svc");
    // The count still stands at one from the previous call: when the create fails, no list is set.
    EXPECT_EQ(platform.count("RegSetKeySecurity"), 1);
    EXPECT_EQ(platform.open_count(), 0u);
}

// The SID as the system derives it from the name (S-1-5-80-...).
std::string sid_text(const char *service)
{
    BYTE sid[service_sid_size];
    if (!service_sid(service, sid))
        return "none";
    const SID *s = (const SID *)sid;
    // The authority is six bytes, most significant first, so its last byte is enough for the value
    // 5.
    std::string text = fmt("S-%u-%u", s->Revision, s->IdentifierAuthority.Value[5]);
    for (BYTE n = 0; n < s->SubAuthorityCount; ++n)
        text += fmt("-%lu", (unsigned long)s->SubAuthority[n]);
    return text;
}

// Pairs that differ only in case must give the same SID, since the name is upper-cased before
// hashing.
TEST(Settings, ServiceSidIsTheSystemsOwn)
{
    FakePlatform platform;
    const char *trusted = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const char *test_service = "S-1-5-80-3892056402-659729507-4115993473-1921682939-1565901394";
    struct {
        const char *name, *sid;
    } cases[] = {
        {"TrustedInstaller", trusted},
        {"trustedinstaller", trusted},
        {"TestService", test_service},
        {"TESTSERVICE", test_service},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sid_text(c.name), c.sid) << c.name;
    EXPECT_EQ(platform.open_count(), 0u);
    EXPECT_TRUE(platform.bad_closes.empty());
}

TEST(Settings, ServiceSidUpperCasesBeyondAscii)
{
    FakePlatform platform;
    // "dienst-ä-ω" in UTF-8, the code page of every 8-bit call.
    EXPECT_EQ(sid_text("dienst-\xc3\xa4-\xcf\x89"), sid_text("DIENST-\xc3\x84-\xce\xa9"));
    // What was hashed: the upper-cased name in UTF-16LE, no terminator.
    const char16_t upper[] = u"DIENST-\u00c4-\u03a9";
    // Ten UTF-16 units and a terminator make 22 bytes, less 2 for the terminator. Both spellings
    // should hash these same 20 bytes, so the order of the two calls above does not matter.
    EXPECT_EQ(platform.hashed, std::string((const char *)upper, sizeof upper - 2));
}

// Without a hash there is no service SID, so the third entry is dropped and the list is still set:
// 8 + 20 + 24 = 52 bytes.
TEST(Settings, WithoutAHashProviderTheKeyKeepsSystemAndAdministrators)
{
    FakePlatform platform;
    platform.fail("CryptAcquireContextA", NTE_PROVIDER_DLL_FAIL);
    protect_settings_key("svc");
    const FakePlatform::KeySecurity &seen = platform.key_security[key];
    EXPECT_EQ(seen.dacl_size, 52u);
    EXPECT_EQ(seen.entries, (std::vector<std::string>{"type=0 flags=0x2 mask=0xf003f S-1-5-18",
                                                      "type=0 flags=0x2 mask=0xf003f S-1-5-32-544"}));
    EXPECT_EQ(platform.open_count(), 0u);
}

TEST(Settings, ArchiveNamesAreOneOfTwoWholeTexts)
{
    struct Case {
        const char *about;
        bool present;
        DWORD type;
        std::string data;
        int result;
        bool dated;
    };
    for (const Case &c : {Case{"absent", false, REG_SZ, "", 0, false},
                          Case{"dated", true, REG_SZ, std::string("dated\0", 6), 1, true},
                          Case{"numbered without its NUL", true, REG_SZ, "numbered", 1, false},
                          Case{"another case", true, REG_SZ, std::string("Dated\0", 6), -1, false},
                          Case{"more after a NUL", true, REG_SZ, std::string("dated\0x\0", 8), -1, true},
                          Case{"too long to be either", true, REG_SZ, std::string("numbered1\0", 10), -1, false},
                          Case{"expandable text", true, REG_EXPAND_SZ, std::string("dated\0", 6), -1, true},
                          Case{"a number", true, REG_DWORD, std::string("\1\0\0\0", 4), -1, false}}) {
        FakePlatform platform;
        platform.registry[key]["Command"] = std::string("p.exe\0", 6);
        if (c.present) {
            platform.registry[key]["LogArchiveNames"] = c.data;
            platform.registry_types[key]["LogArchiveNames"] = c.type;
        }
        bool dated = !c.dated;
        EXPECT_EQ(read_log_archive_names("svc", &dated), c.result) << c.about;
        if (c.result >= 0) {
            EXPECT_EQ(dated, c.dated) << c.about;
        }
        EXPECT_EQ(platform.open_count(), 0u) << c.about;
    }
}

} // namespace
