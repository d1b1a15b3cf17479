/*
 * Decides whether a server certificate belongs to the name connected to, by parsing that name and
 * choosing the check for its kind. A DNS name is left to the system's SSL policy; for an IP
 * literal the policy runs without a name, and the address is then sought among the certificate's
 * alternative names. A refusal returns false with a reason in error, while a pass leaves error
 * untouched.
 */
#include "CertificateIdentity.h"

#include "win/UniqueResource.h"

#include <vector>

namespace {

// Runs the system's SSL policy on the chain; with serverName null the host name is not looked at.
bool SslPolicyPasses(PCCERT_CHAIN_CONTEXT chain, const wchar_t* serverName)
{
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    // The chain is judged as a server's, so a certificate restricted to other uses is refused.
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(serverName);
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The call's own success only means that the policy could be evaluated; the verdict is in
    // dwError, so both are needed.
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
           status.dwError == 0;
}

// True when one of the certificate's subject alternative names is an iPAddress entry equal to
// the address of name.
bool CertificateNamesAddress(PCCERT_CONTEXT server, const ServerName& name)
{
    const CERT_INFO* info = server->pCertInfo;
    const CERT_EXTENSION* ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size) ||
        !names)
        return false;
    // The decoder allocated the list with LocalAlloc. The entries and their address bytes lie in
    // that block, so owner must live until the loop is done.
    kzwin::UniqueLocalMemory owner(names);
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        // The entry is a union, and IPAddress is valid only for this choice. The length goes along
        // because IPv4 entries have 4 bytes and IPv6 entries 16.
        if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
            found = AddressEntryMatches(name, entry.IPAddress.pbData, entry.IPAddress.cbData);
    }
    return found;
}

}  // namespace

bool ChainNamesServer(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT server, const std::wstring& serverName,
                      std::string& error)
{
    const ServerName name = ParseServerName(serverName);
    switch (name.kind) {
        case ServerNameKind::kDnsName:
            if (!SslPolicyPasses(chain, serverName.c_str())) {
                error = "server certificate is not valid for this host name";
                return false;
            }
            return true;
        case ServerNameKind::kIpv4:
        case ServerNameKind::kIpv6:
            if (!SslPolicyPasses(chain, nullptr)) {
                error = "server certificate is not valid for TLS servers";
                return false;
            }
            if (!CertificateNamesAddress(server, name)) {
                error = "server certificate is not valid for this IP address";
                return false;
            }
            return true;
        // Any other kind is refused, so a name that cannot be classified never passes unchecked.
        default:
            error = "server name is neither a host name nor an IP address";
            return false;
    }
}
