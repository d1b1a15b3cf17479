// The identity in the real key store and certificate store (the machine's, as the agent uses
// them), and the channel's client credentials with it. Each test works on a container of its own
// and removes it.
#define SECURITY_WIN32
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>
// SCH_CREDENTIALS is declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "ClientIdentity.h"
#include "TlsChannel.h"
#include "TlsProvider.h"

namespace {

// The process id keeps test programs running at the same time out of each other's containers:
// "store" in process 4312 gives "KZ identity test store 4312". Tests within one process share the
// name, so each relies on the one before having cleaned up.
std::wstring TestContainer(const wchar_t* what)
{
    return std::wstring(L"KZ identity test ") + what + L" " + std::to_wstring(GetCurrentProcessId());
}

class IdentityStore : public ::testing::Test {
protected:
    // Runs even when an assertion ended the test early. The identity is built from the container
    // name alone, so nothing from the test body is needed. A leftover key would make the next
    // test's Ensure find one where it expects to create it.
    void TearDown() override { ClientIdentity(container.c_str(), ClientIdentity::KeySet::Machine).Remove(); }

    // Opens the container without asking for a new one, so the call succeeds only if it already
    // exists and the check itself creates nothing. CRYPT_SILENT makes the provider fail rather
    // than show a window.
    bool MachineKeyExists(DWORD extraFlags = 0) const
    {
        HCRYPTPROV p = 0;
        if (!CryptAcquireContextW(&p, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  CRYPT_MACHINE_KEYSET | CRYPT_SILENT | extraFlags))
            return false;
        CryptReleaseContext(p, 0);
        return true;
    }

    // Certificates in the local machine's MY store whose key information names the container.
    std::vector<std::vector<BYTE>> StoredCertificates() const
    {
        std::vector<std::vector<BYTE>> found;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"MY");
        if (!store) return found;
        PCCERT_CONTEXT c = nullptr;
        // The enumeration frees the context passed to it, so c needs no release of its own, also
        // on the continue path. It is also why the encoded bytes are copied into the result
        // instead of keeping the pointer.
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
            DWORD size = 0;
            // A certificate without this property is not linked to a private key and cannot belong
            // to the container. For the others the call yields the size to allocate.
            if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
            std::vector<BYTE> b(size);
            CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, b.data(), &size);
            // The buffer holds the structure and, behind it, the strings it points to, so b must
            // stay alive while info is used.
            const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(b.data());
            // The flag is compared as well as the name: a user's container may carry the same
            // name, and a certificate bound to that one must not count.
            if (info->pwszContainerName && container == info->pwszContainerName &&
                (info->dwFlags & CRYPT_MACHINE_KEYSET))
                found.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        }
        CertCloseStore(store, 0);
        return found;
    }

    static std::wstring CommonName(PCCERT_CONTEXT c)
    {
        wchar_t text[128] = {};
        // With flags 0 the name is taken from the subject, not the issuer. A certificate without a
        // common name gives an empty string.
        CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), text, 128);
        return text;
    }

    // SHA-256 of the container's own public key (exported from the key, not read from the
    // certificate) in DER.
    std::string KeyFingerprint() const
    {
        HCRYPTPROV p = 0;
        // Every failure in this method returns an empty string, which cannot be mistaken for a
        // fingerprint of 64 digits.
        if (!CryptAcquireContextW(&p, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                  CRYPT_MACHINE_KEYSET | CRYPT_SILENT))
            return "";
        DWORD size = 0;
        // First call for the size, second for the content. The exported structure points into its
        // own buffer, so a plain CERT_PUBLIC_KEY_INFO variable would be too small.
        CryptExportPublicKeyInfo(p, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
        std::vector<BYTE> info(size);
        const BOOL exported =
            CryptExportPublicKeyInfo(p, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                     reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(info.data()), &size);
        CryptReleaseContext(p, 0);
        if (!exported) return "";
        DWORD derSize = 0;
        // Encoding the whole structure puts the algorithm identifier in front of the key bits, so
        // the hash covers both and not the bare key.
        CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.data(), nullptr, &derSize);
        std::vector<BYTE> der(derSize);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.data(), der.data(), &derSize))
            return "";
        BYTE digest[32];
        DWORD n = sizeof digest;
        // Despite its name the function hashes whatever bytes it is given; here they are the
        // encoded public key.
        if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, der.data(), derSize, digest, &n))
            return "";
        std::string hex;
        char two[3];
        for (DWORD i = 0; i < n; ++i) {
            // Two digits and the terminator fill the buffer. The leading zero matters: byte 10
            // must become "0a", or 32 bytes would not always give 64 characters.
            snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }

    const std::wstring container = TestContainer(L"store");
};

TEST_F(IdentityStore, CreatesAMachineKeyThatCannotBeExportedAndACertificateNamingTheMachine)
{
    ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
    // The spaces around the name are deliberate: the common name checked below must come out
    // without them.
    ASSERT_EQ(identity.Ensure(L" TESTPC-1 "), ClientIdentity::Outcome::Created) << identity.LastError();
    PCCERT_CONTEXT cert = identity.Certificate();
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(CommonName(cert), L"TESTPC-1");
    // Equal subject and issuer names are the form of a self-signed certificate.
    EXPECT_TRUE(
        CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject, &cert->pCertInfo->Issuer));
    EXPECT_EQ(std::string(identity.Fingerprint()).size(), 64u);
    EXPECT_EQ(identity.Fingerprint(), KeyFingerprint());

    // In the machine's key set, not the user's; in the machine's store, once.
    EXPECT_TRUE(MachineKeyExists());
    // Without CRYPT_MACHINE_KEYSET the same name is looked up in the current user's key set, where
    // nothing may be found.
    HCRYPTPROV user = 0;
    EXPECT_FALSE(
        CryptAcquireContextW(&user, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_SILENT));
    const std::vector<std::vector<BYTE>> stored = StoredCertificates();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], std::vector<BYTE>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));

    // The private key can sign through the store but is never handed out.
    HCRYPTPROV p = 0;
    ASSERT_TRUE(CryptAcquireContextW(&p, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                     CRYPT_MACHINE_KEYSET | CRYPT_SILENT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(p, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    // Asking for the size alone is enough to be refused. The error is read straight afterwards,
    // before another call can overwrite it, and shows that the key's permissions were the reason.
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    DWORD bits = 0, bitsSize = sizeof bits;
    EXPECT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &bitsSize, 0));
    EXPECT_EQ(bits, 2048u);

    // Access to the key: LocalSystem and Administrators, nobody else, nothing inherited.
    DWORD sdSize = 0;
    ASSERT_TRUE(CryptGetProvParam(p, PP_KEYSET_SEC_DESCR, nullptr, &sdSize, DACL_SECURITY_INFORMATION))
        << GetLastError();
    std::vector<BYTE> sd(sdSize);
    ASSERT_TRUE(CryptGetProvParam(p, PP_KEYSET_SEC_DESCR, sd.data(), &sdSize, DACL_SECURITY_INFORMATION));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
    // A missing or null access list would mean access for everyone, so it has to fail here and not
    // pass as an empty list of trustees.
    ASSERT_TRUE(present && dacl);
    std::vector<std::string> trustees;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // SidStart is the first part of the SID embedded in the entry, so its address serves as
        // the SID.
        if (IsWellKnownSid(&ace->SidStart, WinLocalSystemSid))
            trustees.push_back("SY");
        else if (IsWellKnownSid(&ace->SidStart, WinBuiltinAdministratorsSid))
            trustees.push_back("BA");
        else
            trustees.push_back("other");
    }
    // Compares order and number too: a third entry, even a repeated one, fails the test.
    EXPECT_EQ(trustees, (std::vector<std::string>{"SY", "BA"}));
    CryptDestroyKey(key);
    CryptReleaseContext(p, 0);
}

TEST_F(IdentityStore, EnsuringAgainKeepsTheKeyAndARenamedMachineGetsANewCertificateForIt)
{
    std::string fingerprint;
    std::vector<BYTE> first;
    {
        // Each scope ends its object before the next begins, so what the later ones find can only
        // come from the key store and the certificate store.
        ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
        ASSERT_EQ(identity.Ensure(L"TESTPC-2"), ClientIdentity::Outcome::Created) << identity.LastError();
        fingerprint = identity.Fingerprint();
        first = StoredCertificates().at(0);
    }
    {
        // A reinstall or a restart: another object, the same key and certificate.
        ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
        // Only the case differs from the name used before, which must not count as a renamed
        // machine.
        EXPECT_EQ(identity.Ensure(L"testpc-2"), ClientIdentity::Outcome::Kept) << identity.LastError();
        EXPECT_EQ(identity.Fingerprint(), fingerprint);
        EXPECT_EQ(StoredCertificates(), std::vector<std::vector<BYTE>>{first});
    }
    {
        ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
        // Issued stands apart from Created: the key stays and only the certificate is new. The
        // fingerprint covers the public key alone, so it survives the new name.
        EXPECT_EQ(identity.Ensure(L"RENAMED-PC"), ClientIdentity::Outcome::Issued) << identity.LastError();
        EXPECT_EQ(identity.Fingerprint(), fingerprint);
        EXPECT_EQ(CommonName(identity.Certificate()), L"RENAMED-PC");
        const auto stored = StoredCertificates();
        ASSERT_EQ(stored.size(), 1u);  // the old name's certificate is gone
        EXPECT_NE(stored[0], first);
    }
    // Load takes no machine name; it has to find the reissued certificate and its key by the
    // container.
    ClientIdentity loaded(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_TRUE(loaded.Load()) << loaded.LastError();
    EXPECT_EQ(loaded.Fingerprint(), fingerprint);
}

TEST_F(IdentityStore, ACertificateWhoseKeyIsGoneIsReplacedWithTheNewKey)
{
    ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_EQ(identity.Ensure(L"TESTPC-3"), ClientIdentity::Outcome::Created);
    const std::string old = identity.Fingerprint();
    HCRYPTPROV none = 0;
    // With CRYPT_DELETEKEYSET the call deletes the container and leaves no usable handle, so there
    // is nothing to release.
    ASSERT_TRUE(CryptAcquireContextW(&none, container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                     CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET));
    // Confirms the starting point: deleting the key left its certificate behind.
    ASSERT_EQ(StoredCertificates().size(), 1u);
    // The name still matches and the same object is asked again, so Kept would be the answer if
    // Ensure looked at the certificate without checking its key.
    EXPECT_EQ(identity.Ensure(L"TESTPC-3"), ClientIdentity::Outcome::Created);
    EXPECT_NE(identity.Fingerprint(), old);
    EXPECT_EQ(StoredCertificates().size(), 1u);
}

TEST_F(IdentityStore, RemoveDeletesKeyAndCertificatesAndMayRunTwice)
{
    ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_EQ(identity.Ensure(L"TESTPC-4"), ClientIdentity::Outcome::Created);
    const std::string old = identity.Fingerprint();
    // This object has neither ensured nor loaded anything, so Remove must find key and
    // certificates by the container name alone.
    ClientIdentity other(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_TRUE(other.Remove()) << other.LastError();
    EXPECT_FALSE(MachineKeyExists());
    EXPECT_TRUE(StoredCertificates().empty());
    EXPECT_FALSE(other.Load());
    // Having nothing left to remove counts as success.
    EXPECT_TRUE(other.Remove()) << other.LastError();
    // Installed again afterwards: a new key.
    EXPECT_EQ(identity.Ensure(L"TESTPC-4"), ClientIdentity::Outcome::Created);
    EXPECT_NE(identity.Fingerprint(), old);
}

TEST_F(IdentityStore, AMachineNameThatCannotNameACertificateCreatesNothing)
{
    // Empty, empty once trimmed, an invisible zero-width space, and a control character.
    for (const wchar_t* name : {L"", L"  ", L"PC\u200B", L"PC\x07"}) {
        ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
        EXPECT_EQ(identity.Ensure(name), ClientIdentity::Outcome::Failed);
        EXPECT_EQ(identity.Certificate(), nullptr);
        EXPECT_STRNE(identity.LastError(), "");
    }
    // Checked in the stores because a failed Ensure could still have left a key behind.
    EXPECT_FALSE(MachineKeyExists());
    EXPECT_TRUE(StoredCertificates().empty());
}

// The channel's credentials: the system's provider, with AcquireCredentialsHandleW watched.
struct CredentialWatch {
    // Static because the provider table takes a plain function pointer, which carries no object to
    // record into. The values outlive a test, so SetUp resets them.
    static inline std::vector<DWORD> certificateCounts;
    static inline std::vector<std::vector<BYTE>> certificates;
    static inline bool refuseCertificates = false;

    static SECURITY_STATUS SEC_ENTRY Acquire(LPWSTR principal, LPWSTR package, unsigned long use, void* logon,
                                             void* data, SEC_GET_KEY_FN getKey, void* arg, PCredHandle cred,
                                             PTimeStamp expiry)
    {
        // Both credential structures begin with the version, so it can be read through either
        // type. The count and the list lie at different offsets, so they are read only once the
        // version has told which structure it is.
        const auto* legacy = static_cast<const SCHANNEL_CRED*>(data);
        DWORD count = 0;
        PCCERT_CONTEXT* list = nullptr;
        if (legacy->dwVersion == SCHANNEL_CRED_VERSION) {
            count = legacy->cCreds;
            list = legacy->paCred;
        } else {
            const auto* current = static_cast<const SCH_CREDENTIALS*>(data);
            count = current->cCreds;
            list = current->paCred;
        }
        // Recorded before the outcome is known, so refused attempts count too and the last entry
        // is the channel's final attempt.
        certificateCounts.push_back(count);
        if (count > 0)
            certificates.emplace_back(list[0]->pbCertEncoded,
                                      list[0]->pbCertEncoded + list[0]->cbCertEncoded);
        // Only attempts with a certificate are refused; one without still reaches the system's
        // provider.
        if (count > 0 && refuseCertificates) return SEC_E_UNKNOWN_CREDENTIALS;
        return ::AcquireCredentialsHandleW(principal, package, use, logon, data, getKey, arg, cred, expiry);
    }
};

TlsProvider WatchedProvider()
{
    // The order must follow the members of TlsProvider. All entries but the first are the system's
    // own functions.
    return {&CredentialWatch::Acquire,  &::QueryCredentialsAttributesW,
            &::FreeCredentialsHandle,   &::InitializeSecurityContextW,
            &::QueryContextAttributesW, &::ApplyControlToken,
            &::DeleteSecurityContext,   &::EncryptMessage,
            &::DecryptMessage,          &::FreeContextBuffer};
}

// A handshake attempt against a loopback listener that closes at once: enough for the channel
// to acquire its credentials.
void AttemptHandshake(TlsChannel& channel)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof a;
    // Binding to port 0 let the system choose a free port; this reads it back so that the client
    // can connect to it.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The connection is already complete in the listener's queue, so one thread can connect first
    // and accept afterwards. Closing the accepted end makes the handshake below fail instead of
    // waiting for an answer.
    closesocket(accept(listener, nullptr, nullptr));
    closesocket(listener);
    EXPECT_FALSE(channel.SslConnect(client, L"localhost"));
    closesocket(client);
}

class ChannelCredentials : public IdentityStore {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        CredentialWatch::certificateCounts.clear();
        CredentialWatch::certificates.clear();
        CredentialWatch::refuseCertificates = false;
    }
};

TEST_F(ChannelCredentials, TheIdentityIsInEveryCredentialTheChannelAcquires)
{
    ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_NE(identity.Ensure(L"TESTPC-5"), ClientIdentity::Outcome::Failed) << identity.LastError();
    TlsChannel channel(WatchedProvider());
    channel.SetClientCertificate(identity.Certificate());
    AttemptHandshake(channel);
    ASSERT_FALSE(CredentialWatch::certificateCounts.empty());
    const std::vector<BYTE> expected(
        identity.Certificate()->pbCertEncoded,
        identity.Certificate()->pbCertEncoded + identity.Certificate()->cbCertEncoded);
    // Every attempt with a certificate offers the identity's; where the provider refused it
    // (Wine's cannot use a machine key), the last attempt is without and the channel says why.
    for (const auto& offered : CredentialWatch::certificates) EXPECT_EQ(offered, expected);
    // The first attempt must carry the certificate; going without is allowed only as a fallback.
    EXPECT_EQ(CredentialWatch::certificateCounts.front(), 1u);
    if (CredentialWatch::certificateCounts.back() == 0) {
        EXPECT_STRNE(channel.ClientCertificateError(), "");
    } else {
        EXPECT_STREQ(channel.ClientCertificateError(), "");
    }
}

TEST_F(ChannelCredentials, ACertificateTheProviderRefusesLeavesTheChannelWithoutOne)
{
    ClientIdentity identity(container.c_str(), ClientIdentity::KeySet::Machine);
    ASSERT_NE(identity.Ensure(L"TESTPC-6"), ClientIdentity::Outcome::Failed);
    CredentialWatch::refuseCertificates = true;
    TlsChannel channel(WatchedProvider());
    channel.SetClientCertificate(identity.Certificate());
    AttemptHandshake(channel);
    // At least one refused attempt and one without a certificate. The exact number of tries is
    // left open.
    ASSERT_GE(CredentialWatch::certificateCounts.size(), 2u);
    EXPECT_EQ(CredentialWatch::certificateCounts.back(), 0u);
    // This is the value of SEC_E_UNKNOWN_CREDENTIALS, which the watch returned, so the note must
    // carry the provider's own error.
    EXPECT_NE(std::string(channel.ClientCertificateError()).find("0x8009030D"), std::string::npos)
        << channel.ClientCertificateError();
    // The handshake itself failed on the closed peer, not on credentials.
    EXPECT_EQ(std::string(channel.LastError()).find("AcquireCredentialsHandle"), std::string::npos)
        << channel.LastError();

    // Taking the certificate away (null) acquires without one and clears the note.
    CredentialWatch::certificateCounts.clear();
    // Refusal is still switched on, but it no longer matters: each attempt from here on has to
    // come with a count of 0.
    channel.SetClientCertificate(nullptr);
    AttemptHandshake(channel);
    ASSERT_FALSE(CredentialWatch::certificateCounts.empty());
    for (const DWORD count : CredentialWatch::certificateCounts) EXPECT_EQ(count, 0u);
    EXPECT_STREQ(channel.ClientCertificateError(), "");
}

}  // namespace
