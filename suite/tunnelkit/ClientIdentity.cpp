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

namespace {

constexpr DWORD kKeyBits = 2048;
constexpr int kValidityYears = 30;
// Full control for LocalSystem and the Administrators group, nothing inherited, nobody else.
constexpr wchar_t kKeyAccess[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::string Failure(const char* what, DWORD code = GetLastError())
{
    return kzwin::WithStatusCode(what, static_cast<unsigned long>(code));
}

class Provider {
public:
    ~Provider()
    {
        if (key_) CryptDestroyKey(key_);
        if (handle_) CryptReleaseContext(handle_, 0);
    }
    HCRYPTPROV& handle() { return handle_; }
    HCRYPTKEY& key() { return key_; }

private:
    HCRYPTPROV handle_ = 0;
    HCRYPTKEY key_ = 0;
};

// A system store writes its changes out when its last reference goes, and the certificate kept
// for the channel is such a reference: changes are committed when the store is let go of here.
class Store {
public:
    explicit Store(HCERTSTORE store) : store_(store) {}
    ~Store()
    {
        if (store_) {
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(store_, 0);
        }
    }
    HCERTSTORE get() const { return store_; }

private:
    HCERTSTORE store_;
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
    PCCERT_CONTEXT certificate = nullptr;
    std::string fingerprint;
    std::string error;

    DWORD KeySetFlag() const { return keySet == KeySet::Machine ? CRYPT_MACHINE_KEYSET : 0; }

    void SetCertificate(PCCERT_CONTEXT c)
    {
        if (certificate) CertFreeCertificateContext(certificate);
        certificate = c;
        fingerprint.clear();
        if (!c) return;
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
    std::vector<PCCERT_CONTEXT> Certificates(HCERTSTORE store) const
    {
        std::vector<PCCERT_CONTEXT> found;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
            if (NamesContainer(c)) found.push_back(CertDuplicateCertificateContext(c));
        return found;
    }

    // Opens the container's key pair; false (error empty) when the container or its key is
    // missing, false with an error when the store cannot be read.
    bool OpenKey(Provider& p)
    {
        if (!CryptAcquireContextW(&p.handle(), container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  KeySetFlag() | CRYPT_SILENT)) {
            const DWORD code = GetLastError();
            p.handle() = 0;
            if (code != static_cast<DWORD>(NTE_BAD_KEYSET) && code != static_cast<DWORD>(NTE_KEYSET_NOT_DEF))
                error = Failure("cannot open the key container", code);
            return false;
        }
        if (!CryptGetUserKey(p.handle(), AT_KEYEXCHANGE, &p.key())) {
            p.key() = 0;
            return false;
        }
        return true;
    }

    bool CreateKey(Provider& p)
    {
        if (!p.handle() &&
            !CryptAcquireContextW(&p.handle(), container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  KeySetFlag() | CRYPT_NEWKEYSET | CRYPT_SILENT)) {
            p.handle() = 0;
            error = Failure("cannot create the key container");
            return false;
        }
        // Not CRYPT_EXPORTABLE: the private key can be used but never read out.
        if (!CryptGenKey(p.handle(), AT_KEYEXCHANGE, kKeyBits << 16, &p.key())) {
            p.key() = 0;
            error = Failure("cannot generate the key");
            return false;
        }
        if (keySet == KeySet::Machine) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeyAccess, SDDL_REVISION_1, &sd,
                                                                      nullptr)) {
                error = Failure("cannot build the key's access rule");
                return false;
            }
            const BOOL set = CryptSetProvParam(p.handle(), PP_KEYSET_SEC_DESCR, static_cast<const BYTE*>(sd),
                                               DACL_SECURITY_INFORMATION);
            const DWORD code = GetLastError();
            LocalFree(sd);
            if (!set) {
                error = Failure("cannot restrict access to the key", code);
                return false;
            }
        }
        return true;
    }

    // A self-signed certificate for the open key, named commonName, added to the store.
    PCCERT_CONTEXT Issue(Provider& p, HCERTSTORE store, const std::wstring& commonName)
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
            return nullptr;
        }
        std::vector<BYTE> encodedName(size);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, &nameInfo, encodedName.data(), &size)) {
            error = Failure("cannot encode the certificate's name");
            return nullptr;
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
            return nullptr;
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
        if (!CryptGenRandom(p.handle(), sizeof serial, serial)) {
            error = Failure("cannot make the certificate's serial number");
            return nullptr;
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
            return nullptr;
        }
        info.SubjectPublicKeyInfo = *reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(publicKey.data());
        info.cExtension = extensions.cExtension;
        info.rgExtension = extensions.rgExtension;
        DWORD encodedSize = 0;
        if (!CryptSignAndEncodeCertificate(p.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                           X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr, nullptr,
                                           &encodedSize)) {
            error = Failure("cannot sign the certificate");
            return nullptr;
        }
        std::vector<BYTE> encoded(encodedSize);
        if (!CryptSignAndEncodeCertificate(p.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                           X509_CERT_TO_BE_SIGNED, &info, &signature, nullptr, encoded.data(),
                                           &encodedSize)) {
            error = Failure("cannot sign the certificate");
            return nullptr;
        }
        PCCERT_CONTEXT made = CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), encodedSize);
        if (!made || !CertSetCertificateContextProperty(made, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
            error = Failure("cannot make the certificate");
            if (made) CertFreeCertificateContext(made);
            return nullptr;
        }
        PCCERT_CONTEXT stored = nullptr;
        const BOOL added =
            CertAddCertificateContextToStore(store, made, CERT_STORE_ADD_REPLACE_EXISTING, &stored);
        const DWORD code = GetLastError();
        CertFreeCertificateContext(made);
        if (!added) {
            error = Failure("cannot store the certificate", code);
            return nullptr;
        }
        return stored;
    }

    // The public key of the open key pair, for comparison with certificates.
    std::vector<BYTE> PublicKeyInfo(Provider& p)
    {
        DWORD size = 0;
        if (!CryptExportPublicKeyInfo(p.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size))
            return {};
        std::vector<BYTE> buffer(size);
        if (!CryptExportPublicKeyInfo(p.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING,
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
        SetCertificate(nullptr);
        const std::wstring commonName = tunnelkit::CertificateCommonName(machineName ? machineName : L"");
        if (commonName.empty()) {
            error = "the machine name cannot name a certificate";
            return Outcome::Failed;
        }
        Store store(OpenStore(false));
        if (!store.get()) {
            error = Failure("cannot open the certificate store");
            return Outcome::Failed;
        }
        Provider p;
        const bool keyExists = OpenKey(p);
        if (!keyExists && !error.empty()) return Outcome::Failed;

        std::vector<PCCERT_CONTEXT> certificates = Certificates(store.get());
        std::vector<tunnelkit::StoredCertificate> seen;
        const std::vector<BYTE> publicKey = keyExists ? PublicKeyInfo(p) : std::vector<BYTE>();
        for (PCCERT_CONTEXT c : certificates) {
            tunnelkit::StoredCertificate s;
            s.commonName = CommonNameOf(c);
            s.matchesKey = !publicKey.empty() &&
                           CertComparePublicKeyInfo(
                               X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo,
                               reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(const_cast<BYTE*>(publicKey.data())));
            s.expired = Expired(c);
            seen.push_back(s);
        }
        const tunnelkit::IdentityPlan plan = tunnelkit::PlanIdentity(keyExists, seen, commonName);
        PCCERT_CONTEXT chosen = nullptr;
        Outcome outcome = Outcome::Kept;
        if (plan.step == tunnelkit::IdentityStep::Keep) {
            chosen = CertDuplicateCertificateContext(certificates[plan.keep]);
        } else {
            if (plan.step == tunnelkit::IdentityStep::CreateKey && !CreateKey(p)) {
                for (PCCERT_CONTEXT c : certificates) CertFreeCertificateContext(c);
                return Outcome::Failed;
            }
            chosen = Issue(p, store.get(), commonName);
            outcome = plan.step == tunnelkit::IdentityStep::CreateKey ? Outcome::Created : Outcome::Issued;
        }
        // Certificates of the container other than the one in use (another key, an old name,
        // expired) would only confuse whoever looks at the store.
        for (PCCERT_CONTEXT c : certificates) {
            if (chosen && CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, chosen->pCertInfo)) {
                CertFreeCertificateContext(c);
                continue;
            }
            CertDeleteCertificateFromStore(c);  // frees the context too
        }
        if (!chosen) return Outcome::Failed;
        SetCertificate(chosen);
        return outcome;
    }

    bool Load()
    {
        error.clear();
        SetCertificate(nullptr);
        Provider p;
        if (!OpenKey(p)) {
            if (error.empty()) error = "no key";
            return false;
        }
        const std::vector<BYTE> publicKey = PublicKeyInfo(p);
        Store store(OpenStore(true));
        if (!store.get()) {
            error = Failure("cannot open the certificate store");
            return false;
        }
        for (PCCERT_CONTEXT c : Certificates(store.get())) {
            const bool matches =
                !certificate && !publicKey.empty() && !Expired(c) &&
                CertComparePublicKeyInfo(
                    X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo,
                    reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(const_cast<BYTE*>(publicKey.data())));
            if (matches)
                SetCertificate(c);
            else
                CertFreeCertificateContext(c);
        }
        if (!certificate) error = "no certificate for the key";
        return certificate != nullptr;
    }

    bool Remove()
    {
        error.clear();
        SetCertificate(nullptr);
        bool clean = true;
        {
            Store store(OpenStore(false));
            if (store.get()) {
                for (PCCERT_CONTEXT c : Certificates(store.get())) {
                    if (!CertDeleteCertificateFromStore(c)) {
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
    state_->SetCertificate(nullptr);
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
    return state_->certificate;
}

const char* ClientIdentity::Fingerprint() const
{
    return state_->fingerprint.c_str();
}

const char* ClientIdentity::LastError() const
{
    return state_->error.c_str();
}
