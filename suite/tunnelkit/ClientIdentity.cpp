// The identity's key store work. Every provider handle is released before returning: the
// provider writes a new key pair to its store only when its last handle is released.
#include <windows.h>

#include <sddl.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "ClientIdentity.h"
#include "IdentityRules.h"
#include "win/ErrorText.h"
#include "win/UniqueResource.h"

namespace {

constexpr DWORD kKeyBits = 2048;
constexpr int kValidityYears = 30;
// Full control for LocalSystem and the Administrators group, nothing inherited, nobody else.
constexpr wchar_t kKeyAccess[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::string Failure(const char* what, DWORD code = GetLastError())
{
    return kzwin::WithStatusCode(what, static_cast<unsigned long>(code));
}

// Owners for the provider's handles; a key is destroyed before its provider is released (the
// key is declared after the provider wherever both are held).
struct CryptProvTraits {
    using Handle = HCRYPTPROV;
    static Handle Empty() noexcept { return 0; }
    static bool Close(Handle h) noexcept { return CryptReleaseContext(h, 0) != FALSE; }
};
struct CryptKeyTraits {
    using Handle = HCRYPTKEY;
    static Handle Empty() noexcept { return 0; }
    static bool Close(Handle h) noexcept { return CryptDestroyKey(h) != FALSE; }
};
// A system store writes its changes out when its last reference goes, and the certificate kept
// for the channel is such a reference: changes are committed when the store is let go of here.
struct CommittingStoreTraits {
    using Handle = HCERTSTORE;
    static Handle Empty() noexcept { return nullptr; }
    static bool Close(Handle h) noexcept
    {
        CertControlStore(h, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        return CertCloseStore(h, 0) != FALSE;
    }
};
using UniqueCryptProv = kzwin::UniqueResource<CryptProvTraits>;
using UniqueCryptKey = kzwin::UniqueResource<CryptKeyTraits>;
using UniqueStore = kzwin::UniqueResource<CommittingStoreTraits>;
using kzwin::UniqueCertContext;

struct Provider {
    UniqueCryptProv handle;
    UniqueCryptKey key;
};

SYSTEMTIME YearsFromNow(int years)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    t.wYear = static_cast<WORD>(t.wYear + years);
    if (t.wMonth == 2 && t.wDay == 29) t.wDay = 28;
    return t;
}

}  // namespace

struct ClientIdentity::State {
    std::wstring container;
    KeySet keySet;
    UniqueCertContext certificate;
    std::string fingerprint;
    std::string error;

    DWORD KeySetFlag() const { return keySet == KeySet::Machine ? CRYPT_MACHINE_KEYSET : 0; }

    void SetCertificate(UniqueCertContext chosen)
    {
        certificate = std::move(chosen);
        fingerprint.clear();
        if (!certificate) return;
        const PCCERT_CONTEXT c = certificate.get();
        // The key information in its DER form as any reader re-encodes it (an encoder may leave
        // out the NULL parameters of an RSA key; a re-encoding puts them in), so that the
        // fingerprint does not depend on who wrote the certificate.
        DWORD size = 0;
        const CERT_PUBLIC_KEY_INFO* info = &c->pCertInfo->SubjectPublicKeyInfo;
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &size)) return;
        std::vector<BYTE> der(size);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der.data(), &size)) return;
        BYTE digest[32];
        DWORD digestSize = sizeof digest;
        if (CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, der.data(), size, digest, &digestSize))
            fingerprint = tunnelkit::HexText(digest, digestSize);
    }

    HCERTSTORE OpenStore(bool readOnly) const
    {
        const DWORD location =
            keySet == KeySet::Machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        DWORD flags = location | (readOnly ? CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG : 0);
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, L"MY");
    }

    // Whether the certificate's key is this identity's container (by its stored provider info).
    bool NamesContainer(PCCERT_CONTEXT c) const
    {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
        std::vector<BYTE> buffer(size);
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
            return false;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        return info->pwszContainerName && _wcsicmp(info->pwszContainerName, container.c_str()) == 0 &&
               (info->dwFlags & CRYPT_MACHINE_KEYSET) == KeySetFlag();
    }

    // The certificates of the container, in store order (each duplicated; the caller frees them).
    std::vector<UniqueCertContext> Certificates(HCERTSTORE store) const
    {
        std::vector<UniqueCertContext> found;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
            if (NamesContainer(c)) found.emplace_back(CertDuplicateCertificateContext(c));
        return found;
    }

    // Opens the container's key pair; false (error empty) when the container or its key is
    // missing, false with an error when the store cannot be read.
    bool OpenKey(Provider& p)
    {
        if (!CryptAcquireContextW(p.handle.put(), container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  KeySetFlag() | CRYPT_SILENT)) {
            const DWORD code = GetLastError();
            (void)p.handle.release();  // nothing was acquired
            if (code != static_cast<DWORD>(NTE_BAD_KEYSET) && code != static_cast<DWORD>(NTE_KEYSET_NOT_DEF))
                error = Failure("cannot open the key container", code);
            return false;
        }
        if (!CryptGetUserKey(p.handle.get(), AT_KEYEXCHANGE, p.key.put())) {
            (void)p.key.release();
            return false;
        }
        return true;
    }

    void DeleteContainer(Provider& p)
    {
        p.key.reset();
        p.handle.reset();
        HCRYPTPROV none = 0;
        CryptAcquireContextW(&none, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                             KeySetFlag() | CRYPT_DELETEKEYSET | CRYPT_SILENT);
    }

    bool CreateKey(Provider& p)
    {
        if (!p.handle && !CryptAcquireContextW(p.handle.put(), container.c_str(), MS_ENH_RSA_AES_PROV_W,
                                               PROV_RSA_AES, KeySetFlag() | CRYPT_NEWKEYSET | CRYPT_SILENT)) {
            (void)p.handle.release();
            error = Failure("cannot create the key container");
            return false;
        }
        // Not CRYPT_EXPORTABLE: the private key can be used but never read out.
        if (!CryptGenKey(p.handle.get(), AT_KEYEXCHANGE, kKeyBits << 16, p.key.put())) {
            (void)p.key.release();
            error = Failure("cannot generate the key");
            return false;
        }
        if (keySet == KeySet::Machine) {
            void* sd = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeyAccess, SDDL_REVISION_1, &sd,
                                                                      nullptr)) {
                error = Failure("cannot build the key's access rule");
                DeleteContainer(p);
                return false;
            }
            const kzwin::UniqueLocalMemory descriptor(sd);
            if (!CryptSetProvParam(p.handle.get(), PP_KEYSET_SEC_DESCR, static_cast<const BYTE*>(sd),
                                   DACL_SECURITY_INFORMATION)) {
                error = Failure("cannot restrict access to the key");
                // A key others could read is no identity: it is not left for a later start to use.
                DeleteContainer(p);
                return false;
            }
        }
        return true;
    }

    // A self-signed certificate for the open key, named commonName, added to the store.
    UniqueCertContext Issue(Provider& p, HCERTSTORE store, const std::wstring& commonName)
    {
        CERT_RDN_ATTR attribute{};
        attribute.pszObjId = const_cast<char*>(szOID_COMMON_NAME);
        attribute.dwValueType = CERT_RDN_UTF8_STRING;
        attribute.Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(commonName.c_str()));
        attribute.Value.cbData = static_cast<DWORD>(commonName.size() * sizeof(wchar_t));
        CERT_RDN rdn{1, &attribute};
        CERT_NAME_INFO nameInfo{1, &rdn};
        DWORD size = 0;
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &nameInfo, nullptr, &size)) {
            error = Failure("cannot encode the certificate's name");
            return {};
        }
        std::vector<BYTE> encodedName(size);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &nameInfo, encodedName.data(), &size)) {
            error = Failure("cannot encode the certificate's name");
            return {};
        }
        CERT_NAME_BLOB name{size, encodedName.data()};

        // Extended key usage: client authentication only.
        LPSTR usages[] = {const_cast<char*>(szOID_PKIX_KP_CLIENT_AUTH)};
        CERT_ENHKEY_USAGE usage{1, usages};
        DWORD usageSize = 0;
        CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &usageSize);
        std::vector<BYTE> encodedUsage(usageSize);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encodedUsage.data(),
                               &usageSize)) {
            error = Failure("cannot encode the certificate's key usage");
            return {};
        }
        CERT_EXTENSION extension{
            const_cast<char*>(szOID_ENHANCED_KEY_USAGE), FALSE, {usageSize, encodedUsage.data()}};
        CERT_EXTENSIONS extensions{1, &extension};

        CRYPT_KEY_PROV_INFO provInfo{};
        provInfo.pwszContainerName = const_cast<wchar_t*>(container.c_str());
        provInfo.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        provInfo.dwProvType = PROV_RSA_AES;
        provInfo.dwFlags = KeySetFlag();
        provInfo.dwKeySpec = AT_KEYEXCHANGE;
        CRYPT_ALGORITHM_IDENTIFIER signature{};
        signature.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA);

        // Encoded and signed here rather than by CertCreateSelfSignCertificate, so that the serial
        // number is positive, as RFC 5280 requires and strict readers insist: 16 random bytes
        // (little-endian here) whose top byte is 0x40 to 0x7F.
        CERT_INFO info{};
        info.dwVersion = CERT_V3;
        BYTE serial[16];
        if (!CryptGenRandom(p.handle.get(), sizeof serial, serial)) {
            error = Failure("cannot make the certificate's serial number");
            return {};
        }
        serial[15] = static_cast<BYTE>((serial[15] & 0x3F) | 0x40);
        info.SerialNumber = {sizeof serial, serial};
        info.SignatureAlgorithm = signature;
        info.Issuer = name;
        info.Subject = name;
        // A day back, so that a clock a little behind the server's does not make it not yet valid.
        GetSystemTimeAsFileTime(&info.NotBefore);
        ULARGE_INTEGER t{{info.NotBefore.dwLowDateTime, info.NotBefore.dwHighDateTime}};
        t.QuadPart -= 24ULL * 3600 * 10000000;
        info.NotBefore = {t.LowPart, t.HighPart};
        const SYSTEMTIME end = YearsFromNow(kValidityYears);
        SystemTimeToFileTime(&end, &info.NotAfter);
        const std::vector<BYTE> publicKey = PublicKeyInfo(p);
        if (publicKey.empty()) {
            error = Failure("cannot read the key's public part");
            return {};
        }
        info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(publicKey.data());
        info.cExtension = extensions.cExtension;
        info.rgExtension = extensions.rgExtension;
        DWORD encodedSize = 0;
        if (!CryptSignAndEncodeCertificate(p.handle.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                           X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr, nullptr,
                                           &encodedSize)) {
            error = Failure("cannot sign the certificate");
            return {};
        }
        std::vector<BYTE> encoded(encodedSize);
        if (!CryptSignAndEncodeCertificate(p.handle.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                           X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr, encoded.data(),
                                           &encodedSize)) {
            error = Failure("cannot sign the certificate");
            return {};
        }
        const UniqueCertContext made(
            CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), encodedSize));
        if (!made ||
            !CertSetCertificateContextProperty(made.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
            error = Failure("cannot make the certificate");
            return {};
        }
        PCCERT_CONTEXT stored = nullptr;
        if (!CertAddCertificateContextToStore(store, made.get(), CERT_STORE_ADD_REPLACE_EXISTING, &stored)) {
            error = Failure("cannot store the certificate");
            return {};
        }
        return UniqueCertContext(stored);
    }

    // The public key of the open key pair, for comparison with certificates.
    std::vector<BYTE> PublicKeyInfo(Provider& p)
    {
        DWORD size = 0;
        if (!CryptExportPublicKeyInfo(p.handle.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size))
            return {};
        std::vector<BYTE> buffer(size);
        if (!CryptExportPublicKeyInfo(p.handle.get(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                      reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data()), &size))
            return {};
        return buffer;
    }

    static std::wstring CommonNameOf(PCCERT_CONTEXT c)
    {
        const DWORD n =
            CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), nullptr, 0);
        std::wstring text(n, L'\0');
        CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), &text[0], n);
        text.resize(n > 0 ? n - 1 : 0);
        return text;
    }

    static bool Expired(PCCERT_CONTEXT c) { return CertVerifyTimeValidity(nullptr, c->pCertInfo) != 0; }

    ClientIdentity::Outcome Ensure(const wchar_t* machineName)
    {
        error.clear();
        SetCertificate({});
        const std::wstring commonName = tunnelkit::CertificateCommonName(machineName ? machineName : L"");
        if (commonName.empty()) {
            error = "the machine name cannot name a certificate";
            return Outcome::Failed;
        }
        UniqueStore store(OpenStore(false));
        if (!store) {
            error = Failure("cannot open the certificate store");
            return Outcome::Failed;
        }
        Provider p;
        const bool keyExists = OpenKey(p);
        if (!keyExists && !error.empty()) return Outcome::Failed;

        std::vector<UniqueCertContext> certificates = Certificates(store.get());
        std::vector<tunnelkit::StoredCertificate> seen;
        const std::vector<BYTE> publicKey = keyExists ? PublicKeyInfo(p) : std::vector<BYTE>();
        for (const UniqueCertContext& c : certificates) {
            tunnelkit::StoredCertificate s;
            s.commonName = CommonNameOf(c.get());
            s.matchesKey = MatchesKey(c.get(), publicKey);
            s.expired = Expired(c.get());
            seen.push_back(s);
        }
        const tunnelkit::IdentityPlan plan = tunnelkit::PlanIdentity(keyExists, seen, commonName);
        UniqueCertContext chosen;
        Outcome outcome = Outcome::Kept;
        if (plan.step == tunnelkit::IdentityStep::Keep) {
            chosen.reset(CertDuplicateCertificateContext(certificates[plan.keep].get()));
        } else {
            if (plan.step == tunnelkit::IdentityStep::CreateKey && !CreateKey(p)) return Outcome::Failed;
            chosen = Issue(p, store.get(), commonName);
            outcome = plan.step == tunnelkit::IdentityStep::CreateKey ? Outcome::Created : Outcome::Issued;
        }
        // Certificates of the container other than the one in use (another key, an old name,
        // expired) would only confuse whoever looks at the store.
        for (UniqueCertContext& c : certificates) {
            if (chosen &&
                CertCompareCertificate(X509_ASN_ENCODING, c.get()->pCertInfo, chosen.get()->pCertInfo))
                continue;
            CertDeleteCertificateFromStore(c.release());  // frees the context, whatever the result
        }
        if (!chosen) return Outcome::Failed;
        SetCertificate(std::move(chosen));
        return outcome;
    }

    static bool MatchesKey(PCCERT_CONTEXT c, const std::vector<BYTE>& publicKey)
    {
        return !publicKey.empty() &&
               CertComparePublicKeyInfo(
                   X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo,
                   reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(const_cast<BYTE*>(publicKey.data())));
    }

    bool Load()
    {
        error.clear();
        SetCertificate({});
        Provider p;
        if (!OpenKey(p)) {
            if (error.empty()) error = "no key";
            return false;
        }
        const std::vector<BYTE> publicKey = PublicKeyInfo(p);
        UniqueStore store(OpenStore(true));
        if (!store) {
            error = Failure("cannot open the certificate store");
            return false;
        }
        for (UniqueCertContext& c : Certificates(store.get())) {
            if (!certificate && !Expired(c.get()) && MatchesKey(c.get(), publicKey))
                SetCertificate(std::move(c));
        }
        if (!certificate) error = "no certificate for the key";
        return static_cast<bool>(certificate);
    }

    bool Remove()
    {
        error.clear();
        SetCertificate({});
        bool clean = true;
        {
            UniqueStore store(OpenStore(false));
            if (store) {
                for (UniqueCertContext& c : Certificates(store.get())) {
                    if (!CertDeleteCertificateFromStore(c.release())) {
                        error = Failure("cannot delete a certificate");
                        clean = false;
                    }
                }
            }
        }
        HCRYPTPROV none = 0;
        if (!CryptAcquireContextW(&none, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  KeySetFlag() | CRYPT_DELETEKEYSET | CRYPT_SILENT)) {
            const DWORD code = GetLastError();
            if (code != static_cast<DWORD>(NTE_BAD_KEYSET) &&
                code != static_cast<DWORD>(NTE_KEYSET_NOT_DEF)) {
                error = Failure("cannot delete the key", code);
                clean = false;
            }
        }
        return clean;
    }
};

ClientIdentity::ClientIdentity(const wchar_t* container, KeySet keySet) : state_(new State)
{
    state_->container = container ? container : L"";
    state_->keySet = keySet;
}

ClientIdentity::~ClientIdentity()
{
    delete state_;
}

ClientIdentity::Outcome ClientIdentity::Ensure(const wchar_t* machineName)
{
    return state_->Ensure(machineName);
}

bool ClientIdentity::Load()
{
    return state_->Load();
}

bool ClientIdentity::Remove()
{
    return state_->Remove();
}

PCCERT_CONTEXT ClientIdentity::Certificate() const
{
    return state_->certificate.get();
}

const char* ClientIdentity::Fingerprint() const
{
    return state_->fingerprint.c_str();
}

const char* ClientIdentity::LastError() const
{
    return state_->error.c_str();
}
