// The certificate policy of the TLS channel: which server certificate is trusted. Wine and our
// manual-validation handshake check nothing by themselves, so every rule is here.
// TlsChannel.h (the CA file's name) brings winsock2.h, which must come before windows.h.
#include "TlsChannel.h"

#include "CertificatePolicy.h"

#include "CertificateIdentity.h"

#include <string>
#include <vector>

#include "win/ErrorText.h"
#include "win/ModulePath.h"
#include "win/Pem.h"
#include "win/UniqueResource.h"

namespace {

// Reads a PEM or DER certificate file. Empty result when the file is missing; `present` tells a
// missing file from an unreadable one (which must not silently widen trust).
PCCERT_CONTEXT LoadCertificateFile(const std::wstring& path, bool& present)
{
    present = false;
    kzwin::UniqueFile f(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f) {
        const DWORD e = GetLastError();
        present = !(e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    present = true;
    std::vector<BYTE> bytes;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(f.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1 << 20)) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!ReadFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) got = 0;
        bytes.resize(got);
    }
    f.reset();
    if (bytes.empty()) return nullptr;

    static const char kPem[] = "-----BEGIN";
    const std::string text(bytes.begin(), bytes.end());
    if (text.find(kPem) != std::string::npos) {
        return kzwin::CertificateFromPem(text).release();
    }
    return kzwin::CertificateFromDer(bytes).release();
}

// A refusal caused by a failed call, with the call's Win32 error, e.g. "cannot build certificate
// chain (error 14)".
std::string WithLastError(const char* what)
{
    return kzwin::WithErrorCode(what, GetLastError());
}

}  // namespace

std::string CheckServerCertificate(PCCERT_CONTEXT server, const std::wstring& serverName)
{
    if (CertVerifyTimeValidity(nullptr, server->pCertInfo) != 0) {
        return "server certificate is outside its validity period";
    }

    bool caPresent = false;
    kzwin::UniqueCertContext ca(
        LoadCertificateFile(kzwin::ModuleFolder() + L"\\" TUNNELKIT_CA_FILE_NAME, caPresent));
    if (caPresent && !ca.get()) {
        return "CA certificate file is unreadable";
    }

    kzwin::UniqueCertStore exclusiveRoot;
    kzwin::UniqueCertChainEngine engine;
    HCERTCHAINENGINE useEngine = HCCE_LOCAL_MACHINE;
    if (ca.get()) {
        exclusiveRoot.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
        if (!exclusiveRoot.get() || !CertAddCertificateContextToStore(exclusiveRoot.get(), ca.get(),
                                                                      CERT_STORE_ADD_ALWAYS, nullptr)) {
            return WithLastError("cannot build trust store");
        }
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hExclusiveRoot = exclusiveRoot.get();
        if (!CertCreateCertificateChainEngine(&config, engine.put())) {
            return WithLastError("cannot create chain engine");
        }
        useEngine = engine.get();
    }

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    kzwin::UniqueCertChain chain;
    if (!CertGetCertificateChain(useEngine, server, nullptr, server->hCertStore, &para, 0, nullptr,
                                 chain.put()) ||
        !chain.get()) {
        return WithLastError("cannot build certificate chain");
    }
    if (chain.get()->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR || chain.get()->cChain == 0) {
        return "server certificate chain is not trusted";
    }
    const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[chain.get()->cChain - 1];
    if (simple->cElement == 0) {
        return "empty certificate chain";
    }
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (ca.get() && !CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca.get()->pCertInfo)) {
        return "server certificate does not chain to the configured CA";
    }

    std::string why;
    if (!ChainNamesServer(chain.get(), server, serverName, why)) {
        return why;
    }
    return {};
}
