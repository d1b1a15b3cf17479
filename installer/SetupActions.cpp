// Custom actions of the suite's Windows Installer packages (KZSetupActions.dll, carried in the
// packages' Binary table, never installed).
//
// Agent package:
//   CheckAgentSettings       immediate, before anything changes: checks SERVERADDRESS and
//                            SERVERCA and hands the values to the deferred actions. A bad value
//                            ends the installation with a message before a file is copied. It
//                            also hands over the Network.ini and ServerCA.pem already installed,
//                            in case removing an older version takes them away (an uninstaller
//                            that is not told of the upgrade removes them).
//   WriteAgentConfig         deferred, after the files: keeps an existing Network.ini (or puts
//                            the earlier one back), writes the commented one when there was none,
//                            sets ServerAddress when SERVERADDRESS was given, and writes
//                            ServerCA.pem from SERVERCA, or puts the earlier one back.
//   WriteAgentConfigRollback puts both files back as they were if the installation fails later.
//   WriteAgentConfigCommit   drops the copies kept for that.
// Both packages:
//   RemoveDataFiles          deferred, at a real uninstall (not when a newer version replaces
//                            this one): deletes the files the programs and the configuration
//                            put into the folder, so that nothing of the product is left.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "AgentIdentity.h"
#include "ClientIdentity.h"
#include "ServerAddressRule.h"
#include "SetupResources.h"
#include "win/AtomicFile.h"
#include "win/ErrorText.h"
#include "win/Pem.h"
#include "win/UniqueResource.h"

namespace {

using kzwin::ErrorText;

constexpr wchar_t kNetworkIni[] = L"Network.ini";
constexpr wchar_t kServerCa[] = L"ServerCA.pem";
// Beside a file while the installation may still roll back: the file's earlier content, or a
// mark that it did not exist.
constexpr wchar_t kKeptSuffix[] = L".kzsetup-kept";
constexpr wchar_t kNewSuffix[] = L".kzsetup-new";
constexpr DWORD kMaxCertificateFile = 1 << 20;  // the agent reads no larger file
constexpr wchar_t kSeparator = L'|';            // never part of a path, an address or hex text

std::wstring GetProperty(MSIHANDLE install, const wchar_t* name)
{
    DWORD size = 0;
    wchar_t empty[1] = L"";
    UINT rc = MsiGetPropertyW(install, name, empty, &size);
    if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) {
        return {};
    }
    std::vector<wchar_t> buffer(size + 1);
    size = static_cast<DWORD>(buffer.size());
    if (MsiGetPropertyW(install, name, buffer.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    return std::wstring(buffer.data(), size);
}

// A line in the installation log.
void Log(MSIHANDLE install, const std::wstring& text)
{
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, L"KZSetupActions: [1]");
    MsiRecordSetStringW(record, 1, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// The message the administrator sees (message box, or the log of a silent installation); the
// text goes in as a field, so brackets in a value are not read as property references.
UINT Fail(MSIHANDLE install, const std::wstring& text)
{
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, L"[1]");
    MsiRecordSetStringW(record, 1, text.c_str());
    MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
                      record);
    return ERROR_INSTALL_FAILURE;
}

std::vector<std::wstring> SplitData(const std::wstring& data)
{
    std::vector<std::wstring> fields;
    size_t start = 0;
    for (;;) {
        size_t at = data.find(kSeparator, start);
        fields.push_back(data.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos) {
            return fields;
        }
        start = at + 1;
    }
}

std::wstring InFolder(std::wstring folder, const std::wstring& name)
{
    if (!folder.empty() && folder.back() != L'\\') {
        folder += L'\\';
    }
    return folder + name;
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ToHex(const std::string& bytes)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool FromHex(const std::wstring& hex, std::string& bytes)
{
    auto value = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]);
        int lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Reads a whole file of at most `limit` bytes; false when it cannot be read or is larger.
bool ReadSmallFile(const std::wstring& path, DWORD limit, std::string& content, DWORD& error)
{
    kzwin::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = GetLastError();
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file.get(), &size) != FALSE;
    if (ok && size.QuadPart > limit) {
        error = ERROR_FILE_TOO_LARGE;
        ok = false;
    }
    if (ok) {
        content.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = content.empty() ||
             (ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr) &&
              got == content.size());
        if (!ok) {
            error = GetLastError();
        }
    }
    return ok;
}

// Sibling that a configuration file is written to first and then moved over it.
constexpr wchar_t kWriteTempSuffix[] = L".kzsetup-tmp";

// True when the text holds a PEM certificate that the agent's loader (first PEM block, decoded
// and parsed as an X.509 certificate) accepts.
bool IsPemCertificate(const std::string& text)
{
    return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos &&
           static_cast<bool>(kzwin::CertificateFromPem(text));
}

// The commented Network.ini of the product, carried as a resource of this DLL.
bool SampleNetworkIni(std::string& content)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&SampleNetworkIni), &self)) {
        return false;
    }
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(KZSETUP_SAMPLE_NETWORK_INI), MAKEINTRESOURCEW(10));
    HGLOBAL loaded = found != nullptr ? LoadResource(self, found) : nullptr;
    const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr) {
        return false;
    }
    content.assign(bytes, SizeofResource(self, found));
    return true;
}

// Before the first change to a file in this installation: keep its content beside it, or mark
// that it is new, so that the rollback can put things back. ERROR_SUCCESS, or the error of the
// copy or write that failed.
DWORD KeepForRollback(const std::wstring& path)
{
    std::wstring kept = path + kKeptSuffix;
    std::wstring fresh = path + kNewSuffix;
    if (Exists(kept) || Exists(fresh)) {
        return ERROR_SUCCESS;  // already kept by an earlier step of this installation
    }
    if (Exists(path)) {
        return CopyFileW(path.c_str(), kept.c_str(), FALSE) ? ERROR_SUCCESS : GetLastError();
    }
    return kzwin::WriteFileAtomically(fresh, std::string_view(), kWriteTempSuffix);
}

void Restore(MSIHANDLE install, const std::wstring& path)
{
    std::wstring kept = path + kKeptSuffix;
    std::wstring fresh = path + kNewSuffix;
    if (Exists(kept)) {
        if (!MoveFileExW(kept.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            Log(install, L"could not put back " + path + L" (" + ErrorText(GetLastError()) + L")");
        }
    } else if (Exists(fresh)) {
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            Log(install, L"could not delete " + path + L" (" + ErrorText(GetLastError()) + L")");
        }
    }
    DeleteFileW(fresh.c_str());  // best effort
}

void Forget(const std::wstring& path)
{
    DeleteFileW((path + kKeptSuffix).c_str());
    DeleteFileW((path + kNewSuffix).c_str());
}

// An installed configuration file as handed to WriteAgentConfig: empty when there is none,
// otherwise "=" and its bytes in hex.
std::wstring Earlier(const std::wstring& path)
{
    std::string content;
    DWORD error = 0;
    if (!ReadSmallFile(path, kMaxCertificateFile, content, error)) {
        return std::wstring();
    }
    return L"=" + ToHex(content);
}

bool ParseEarlier(const std::wstring& field, bool& present, std::string& content)
{
    present = !field.empty();
    content.clear();
    if (!present) {
        return true;
    }
    return field[0] == L'=' && FromHex(field.substr(1), content);
}

}  // namespace

extern "C" UINT __stdcall CheckAgentSettings(MSIHANDLE install)
{
    const std::wstring folder = GetProperty(install, L"INSTALLDIR");
    const std::wstring address = GetProperty(install, L"SERVERADDRESS");
    const std::wstring caPath = GetProperty(install, L"SERVERCA");

    if (!address.empty() && !kzsetup::IsValidServerAddress(address)) {
        return Fail(install,
                    L"SERVERADDRESS \"" + address +
                        L"\" is not a valid server address. Give the management server's DNS host name "
                        L"(at most 253 characters) or its IPv4 or IPv6 address, without a port.");
    }
    std::string pem;
    if (!caPath.empty()) {
        DWORD error = 0;
        if (!ReadSmallFile(caPath, kMaxCertificateFile, pem, error)) {
            return Fail(install, L"SERVERCA \"" + caPath + L"\" cannot be read (" + ErrorText(error) +
                                     L"). Give the full path of the server's CA certificate in PEM form.");
        }
        if (!IsPemCertificate(pem)) {
            return Fail(install,
                        L"SERVERCA \"" + caPath +
                            L"\" does not hold a certificate in PEM form (-----BEGIN CERTIFICATE-----).");
        }
    }
    if (folder.empty()) {
        return Fail(install, L"The installation folder is not known.");
    }
    Log(install, L"server address: " + (address.empty() ? std::wstring(L"(unchanged)") : address) +
                     L"; CA certificate: " + (caPath.empty() ? std::wstring(L"(unchanged)") : caPath));
    std::wstring data = folder + kSeparator + address + kSeparator + ToHex(pem) + kSeparator +
                        Earlier(InFolder(folder, kNetworkIni)) + kSeparator +
                        Earlier(InFolder(folder, kServerCa));
    if (MsiSetPropertyW(install, L"WriteAgentConfig", data.c_str()) != ERROR_SUCCESS ||
        MsiSetPropertyW(install, L"WriteAgentConfigRollback", folder.c_str()) != ERROR_SUCCESS ||
        MsiSetPropertyW(install, L"WriteAgentConfigCommit", folder.c_str()) != ERROR_SUCCESS) {
        return Fail(install, L"The configuration could not be handed to the installation script.");
    }
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall WriteAgentConfig(MSIHANDLE install)
{
    // Folder | SERVERADDRESS | SERVERCA content in hex | earlier Network.ini | earlier ServerCA.pem
    std::vector<std::wstring> fields = SplitData(GetProperty(install, L"CustomActionData"));
    std::string pem;
    bool hadIni = false;
    bool hadCa = false;
    std::string earlierIni;
    std::string earlierCa;
    if (fields.size() != 5 || fields[0].empty() || !FromHex(fields[2], pem) ||
        !ParseEarlier(fields[3], hadIni, earlierIni) || !ParseEarlier(fields[4], hadCa, earlierCa)) {
        return Fail(install, L"The agent's configuration data is malformed.");
    }
    const std::wstring ini = InFolder(fields[0], kNetworkIni);
    const std::wstring ca = InFolder(fields[0], kServerCa);
    const std::wstring& address = fields[1];

    if (!Exists(ini) || !address.empty()) {
        if (const DWORD error = KeepForRollback(ini); error != ERROR_SUCCESS) {
            return Fail(install, L"Could not keep a copy of " + ini + L" (" + ErrorText(error) + L").");
        }
    }
    if (!Exists(ini)) {
        std::string content = earlierIni;
        if (!hadIni && !SampleNetworkIni(content)) {
            return Fail(install, L"The commented Network.ini is missing from the installer.");
        }
        if (const DWORD error = kzwin::WriteFileAtomically(ini, content, kWriteTempSuffix)) {
            return Fail(install, L"Could not write " + ini + L" (" + ErrorText(error) + L").");
        }
        Log(install, (hadIni ? L"put back the earlier " : L"wrote the commented ") + ini);
    }
    if (!address.empty()) {
        if (!WritePrivateProfileStringW(L"CONFIG", L"ServerAddress", address.c_str(), ini.c_str())) {
            return Fail(install,
                        L"Could not set ServerAddress in " + ini + L" (" + ErrorText(GetLastError()) + L").");
        }
        Log(install, L"ServerAddress=" + address + L" in " + ini);
    }
    const bool restoreCa = pem.empty() && hadCa && !Exists(ca);
    if (!pem.empty() || restoreCa) {
        if (const DWORD error = KeepForRollback(ca); error != ERROR_SUCCESS) {
            return Fail(install, L"Could not keep a copy of " + ca + L" (" + ErrorText(error) + L").");
        }
        if (const DWORD error =
                kzwin::WriteFileAtomically(ca, restoreCa ? earlierCa : pem, kWriteTempSuffix)) {
            return Fail(install, L"Could not write " + ca + L" (" + ErrorText(error) + L").");
        }
        Log(install, (restoreCa ? L"put back the earlier " : L"wrote ") + ca);
    }
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall WriteAgentConfigRollback(MSIHANDLE install)
{
    const std::wstring folder = GetProperty(install, L"CustomActionData");
    if (!folder.empty()) {
        Restore(install, InFolder(folder, kNetworkIni));
        Restore(install, InFolder(folder, kServerCa));
    }
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall WriteAgentConfigCommit(MSIHANDLE install)
{
    const std::wstring folder = GetProperty(install, L"CustomActionData");
    if (!folder.empty()) {
        Forget(InFolder(folder, kNetworkIni));
        Forget(InFolder(folder, kServerCa));
    }
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall RemoveDataFiles(MSIHANDLE install)
{
    // The folder, then the names of the files to delete in it.
    std::vector<std::wstring> fields = SplitData(GetProperty(install, L"CustomActionData"));
    if (fields.size() < 2 || fields[0].empty()) {
        return ERROR_SUCCESS;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].empty() || fields[i].find_first_of(L"\\/:") != std::wstring::npos) {
            continue;  // only plain names inside the product's own folder
        }
        const std::wstring path = InFolder(fields[0], fields[i]);
        if (DeleteFileW(path.c_str())) {
            Log(install, L"deleted " + path);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            Log(install, L"could not delete " + path + L" (" + ErrorText(GetLastError()) + L")");
        }
    }
    return ERROR_SUCCESS;
}

// The agent's key and certificate go with a real uninstall only (the sequence's condition); an
// upgrade removes the older product without them, so the machine keeps its identity.
extern "C" UINT __stdcall RemoveAgentIdentity(MSIHANDLE install)
{
    ClientIdentity identity(agent::kIdentityContainer, ClientIdentity::KeySet::Machine);
    if (identity.Remove()) {
        Log(install, L"removed the agent's key and certificate");
    } else {
        const std::string error = identity.LastError();
        Log(install,
            L"could not remove the agent's key and certificate: " + std::wstring(error.begin(), error.end()));
    }
    return ERROR_SUCCESS;
}
