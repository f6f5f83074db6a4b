#include "settings/settings.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

enum { settings_key_path_size = 512 };

// The key path below HKEY_LOCAL_MACHINE into `path`, cut and terminated
// when it does not fit; false, with nothing made, for a name that cannot
// form one: an empty name (the path of the key above every service's), or
// one with "\" or "/", which would change the shape of the path. The
// trail byte of a two-byte character (0x5C in many) is part of that
// character.
static bool settings_key_path(const char *service, char *path)
{
    if (service[0] == '\0' || find_ansi_character(service, "\\/") != NULL)
        return false;
    snprintf(path, settings_key_path_size, "SOFTWARE\\Holmvik\\kestrun\\%s", service);
    return true;
}

void delete_settings_key(const char *service)
{
    char path[settings_key_path_size];
    if (settings_key_path(service, path))
        sys.RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}

// The settings key's access list: full control for SYSTEM (the host runs
// as LocalSystem by default) and for BUILTIN\Administrators (who install
// and control services), reading for the service itself (its own SID, which
// a lesser account that runs it carries), nothing for anyone else, and
// nothing inherited from above. A service's command line and environment
// may hold secrets. Built in fixed storage, so no allocation is needed.
namespace {

struct allowed_entry_system {
    ACE_HEADER header;
    ACCESS_MASK mask;
    BYTE sid[12]; // S-1-5-18
};
struct allowed_entry_administrators {
    ACE_HEADER header;
    ACCESS_MASK mask;
    BYTE sid[16]; // S-1-5-32-544
};
struct allowed_entry_service {
    ACE_HEADER header;
    ACCESS_MASK mask;
    BYTE sid[service_sid_size]; // S-1-5-80-...
};
struct settings_key_acl {
    ACL header;
    allowed_entry_system system;
    allowed_entry_administrators administrators;
    allowed_entry_service service;
};
const WORD two_entry_acl_size = sizeof(ACL) + sizeof(allowed_entry_system) + sizeof(allowed_entry_administrators);
static_assert(two_entry_acl_size == 52 && sizeof(settings_key_acl) == 92, "the list is packed as the system reads it");

const settings_key_acl key_acl_template = {
    {ACL_REVISION, 0, two_entry_acl_size, 2, 0},
    {{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, sizeof(allowed_entry_system)},
     KEY_ALL_ACCESS,
     {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
    {{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, sizeof(allowed_entry_administrators)},
     KEY_ALL_ACCESS,
     {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
    {{ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, sizeof(allowed_entry_service)}, KEY_READ, {0}},
};

// SHA-1 of `data` by the system's CryptoAPI into `digest` (20 bytes).
bool sha1(const BYTE *data, DWORD length, BYTE *digest)
{
    HCRYPTPROV provider;
    if (!sys.CryptAcquireContextA(&provider, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    HCRYPTHASH hash;
    bool done = false;
    if (sys.CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) {
        DWORD size = 20;
        done = sys.CryptHashData(hash, data, length, 0) &&
               sys.CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == 20;
        sys.CryptDestroyHash(hash);
    }
    sys.CryptReleaseContext(provider, 0);
    return done;
}

} // namespace

bool service_sid(const char *service, BYTE *sid)
{
    // The name as the SCM knows it: UTF-16, upper-cased by the system's own
    // mapping, hashed without its terminator.
    WCHAR name[256];
    WCHAR upper[256];
    int length = sys.MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, service, -1, name, 256);
    if (length <= 1)
        return false;
    length = sys.LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name, length - 1, upper, 256);
    if (length <= 0)
        return false;
    BYTE digest[20];
    if (!sha1((const BYTE *)upper, (DWORD)length * sizeof(WCHAR), digest))
        return false;
    // S-1-5-80-d0-d1-d2-d3-d4: the digest as five little-endian numbers,
    // which is how a SID stores its sub-authorities.
    const BYTE head[12] = {1, 6, 0, 0, 0, 0, 0, 5, 80, 0, 0, 0};
    memcpy(sid, head, sizeof head);
    memcpy(sid + sizeof head, digest, sizeof digest);
    return true;
}

void protect_settings_key(const char *service)
{
    char path[settings_key_path_size];
    if (!settings_key_path(service, path))
        return;
    // Without the service's SID (no hash provider), the key keeps SYSTEM
    // and Administrators alone: as safe, only not readable by a lesser
    // account that runs the service.
    settings_key_acl acl = key_acl_template;
    if (service_sid(service, acl.service.sid)) {
        acl.header.AclSize = sizeof acl;
        acl.header.AceCount = 3;
    }
    SECURITY_DESCRIPTOR descriptor = {
        SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT | SE_DACL_PROTECTED, NULL, NULL, NULL, &acl.header,
    };
    HKEY key;
    if (sys.RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE | WRITE_DAC, NULL,
                            &key, NULL) != ERROR_SUCCESS)
        return; // the writes that follow meet the same refusal and report it
    // Not looked at, as the other refinements of install: a registry that
    // cannot take the list leaves the key as readable as its parent, and
    // the service works all the same.
    sys.RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor);
    sys.RegCloseKey(key);
}

// Opens the settings key for reading: a registry status, with the key in
// `key` on success.
static LSTATUS open_settings_key(const char *service, HKEY *key)
{
    char path[settings_key_path_size];
    if (!settings_key_path(service, path))
        return ERROR_INVALID_NAME;
    return sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key);
}

int read_service_setting(const char *service, const char *value_name, char *buffer, int capacity)
{
    HKEY key;
    LSTATUS status = open_settings_key(service, &key);
    if (status != ERROR_SUCCESS) {
        sys.SetLastError((DWORD)status);
        return -1;
    }
    buffer[0] = '\0';
    DWORD type = 0;
    DWORD size = (DWORD)capacity;
    status = sys.RegQueryValueExA(key, value_name, NULL, &type, (LPBYTE)buffer, &size);
    sys.RegCloseKey(key);

    if (status == ERROR_SUCCESS) {
        // The registry hands over the bytes as stored; a value written by
        // other means may lack its NUL.
        if (size == 0 || buffer[size - 1] == '\0')
            return 0;
        if (size < (DWORD)capacity) {
            buffer[size] = '\0';
            return 0;
        }
        status = ERROR_MORE_DATA;
    }
    // What a failed query leaves in the buffer is undefined.
    buffer[0] = '\0';
    sys.SetLastError((DWORD)status);
    return -1;
}

int read_service_value(const char *service, const char *value_name, void *buffer, int capacity, DWORD *type,
                       DWORD *size)
{
    HKEY key;
    LSTATUS status = open_settings_key(service, &key);
    if (status == ERROR_SUCCESS) {
        *size = (DWORD)capacity;
        status = sys.RegQueryValueExA(key, value_name, NULL, type, (LPBYTE)buffer, size);
        sys.RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        sys.SetLastError((DWORD)status);
        return -1;
    }
    return 0;
}

int read_optional_value(const char *service, const char *value_name, void *buffer, int capacity, DWORD *type,
                        DWORD *size)
{
    if (read_service_value(service, value_name, buffer, capacity, type, size) == 0)
        return 1;
    return sys.GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
}

// Stores a value; `create` makes the key when it is missing.
static int store_value(const char *service, const char *value_name, DWORD type, const void *data, DWORD size,
                       bool create)
{
    char path[settings_key_path_size];
    if (!settings_key_path(service, path))
        return ERROR_INVALID_NAME;

    HKEY key;
    LSTATUS status = create ? sys.RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                                                  KEY_WRITE, NULL, &key, NULL)
                            : sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS)
        return (int)status;
    LSTATUS set_status = sys.RegSetValueExA(key, value_name, 0, type, (const BYTE *)data, size);
    LSTATUS close_status = sys.RegCloseKey(key);
    return set_status != ERROR_SUCCESS ? (int)set_status : (int)close_status;
}

int write_service_value(const char *service, const char *value_name, DWORD type, const void *data, DWORD size)
{
    return store_value(service, value_name, type, data, size, false);
}

int write_service_setting(const char *service, const char *value_name, const char *value_text)
{
    return store_value(service, value_name, REG_SZ, value_text, (DWORD)strlen(value_text) + 1, true);
}

int read_dword_setting(const char *service, const char *value_name, DWORD least, DWORD most, DWORD *value)
{
    DWORD data = 0, type = 0, size = 0;
    int found = read_optional_value(service, value_name, &data, sizeof data, &type, &size);
    if (found <= 0)
        return found;
    if (type != REG_DWORD || size != sizeof data || data < least || data > most)
        return -1;
    *value = data;
    return 1;
}

int read_stop_timeout(const char *service, DWORD *ms)
{
    return read_dword_setting(service, "StopTimeoutMs", stop_timeout_min_ms, stop_timeout_max_ms, ms);
}

int read_environment_expand(const char *service, bool *expand)
{
    DWORD value = 0;
    int found = read_dword_setting(service, "EnvironmentExpand", 0, 1, &value);
    *expand = found > 0 && value != 0;
    return found;
}

int read_log_archive_names(const char *service, bool *dated)
{
    *dated = false;
    char names[10]; // "numbered" with its NUL, and a byte for an end of our own
    DWORD type = 0, size = 0;
    int found = read_optional_value(service, "LogArchiveNames", names, sizeof names - 1, &type, &size);
    if (found <= 0)
        return found;
    names[size] = '\0'; // one NUL, or none, ends what is stored
    *dated = strcmp(names, "dated") == 0;
    if (type != REG_SZ || size > strlen(names) + 1 || (!*dated && strcmp(names, "numbered") != 0))
        return -1;
    return 1;
}

int read_done_exit_codes(const char *service, DWORD *codes, DWORD *count)
{
    *count = 0;
    // 32 entries of ten digits fit with room to spare; a longer value is
    // more than the list may hold.
    char list[512];
    DWORD type = 0, size = 0;
    int found = read_optional_value(service, "DoneExitCodes", list, sizeof list - 1, &type, &size);
    if (found <= 0)
        return found;
    if (type != REG_MULTI_SZ)
        return -1;
    // However many NULs the writer ended the list with, they are its end.
    while (size > 0 && list[size - 1] == '\0')
        --size;
    if (size == 0)
        return -1;
    list[size] = '\0';
    const char *end = list + size;
    for (const char *p = list; p <= end; ++p) {
        const char *digits = p;
        ULONGLONG value = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            if ((value = value * 10 + (ULONGLONG)(*p - '0')) > 0xFFFFFFFFull)
                return -1;
        if (p == digits || *p != '\0' || *count == done_exit_codes_max)
            return -1;
        codes[(*count)++] = (DWORD)value;
    }
    return 1;
}

int read_text_setting(const char *service, const char *value_name, char *text, int capacity, DWORD *type)
{
    DWORD size = 0, stored = REG_NONE;
    DWORD error = ERROR_INVALID_DATA;
    if (read_service_value(service, value_name, text, capacity, &stored, &size) != 0) {
        error = sys.GetLastError();
    } else if (stored == REG_SZ || stored == REG_EXPAND_SZ) {
        // The registry hands over the bytes as stored; a value written by
        // other means may lack its NUL.
        if (size > 0 && text[size - 1] == '\0')
            --size;
        if (size < (DWORD)capacity) {
            text[size] = '\0';
            if (type != NULL)
                *type = stored;
            if (type != NULL || expand_text_setting(text, stored, text, capacity) == 0)
                return 1;
        }
    }
    text[0] = '\0';
    if (error == ERROR_FILE_NOT_FOUND)
        return 0;
    sys.SetLastError(error == ERROR_MORE_DATA ? (DWORD)ERROR_INVALID_DATA : error);
    return -1;
}

// What the system gives for an expansion. A system that counts the result
// otherwise than in bytes (in UTF-16 units, three bytes at most each) may
// take a result for one that fits and write it cut: with room for three
// times the longest value, whatever it writes either is the whole result or
// is longer than any value may be. Static, for the stack of the service's
// thread; out of the exe, as launch.cpp's blocks.
#if defined(__GNUC__)
__attribute__((section(".bss")))
#endif
static char expansion[3 * text_setting_max + 1];

int expand_text_setting(const char *text, DWORD type, char *result, int capacity)
{
    const char *used = text;
    if (type == REG_EXPAND_SZ) {
        // Its last byte, never written, ends any result.
        DWORD needed = sys.ExpandEnvironmentStringsA(text, expansion, sizeof expansion - 1);
        used = expansion;
        if (needed == 0 || needed >= sizeof expansion)
            used = NULL;
    }
    size_t length = used != NULL ? strlen(used) : 0;
    if (used == NULL || length >= (size_t)capacity) {
        sys.SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    if (result != NULL)
        memmove(result, used, length + 1);
    return 0;
}
