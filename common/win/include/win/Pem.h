// PEM text: the DER bytes of its first block ("-----BEGIN ...-----" to "-----END ...-----"), and a
// certificate made from them. Link crypt32.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <string>
#include <vector>

#include "win/UniqueResource.h"

namespace kzwin {

// Decodes the first base64 block between a BEGIN and an END line of `text` into `der`.
// ERROR_SUCCESS, or the decoder's Win32 error (the text holds no such block); `der` is then empty.
[[nodiscard]] inline DWORD DecodeFirstPemBlock(const std::string& text, std::vector<BYTE>& der)
{
    der.clear();
    DWORD n = 0;
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &n, nullptr, nullptr)) {
        return ::GetLastError();
    }
    der.resize(n);
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                der.data(), &n, nullptr, nullptr)) {
        const DWORD error = ::GetLastError();
        der.clear();
        return error;
    }
    der.resize(n);
    return ERROR_SUCCESS;
}

// An X.509 certificate parsed from DER bytes; empty when they are not one.
[[nodiscard]] inline UniqueCertContext CertificateFromDer(const std::vector<BYTE>& der)
{
    if (der.empty()) {
        return UniqueCertContext();
    }
    return UniqueCertContext(::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                            der.data(), static_cast<DWORD>(der.size())));
}

// The certificate in the first PEM block of `text`; empty when there is no block or it is not an
// X.509 certificate.
[[nodiscard]] inline UniqueCertContext CertificateFromPem(const std::string& text)
{
    std::vector<BYTE> der;
    if (DecodeFirstPemBlock(text, der) != ERROR_SUCCESS) {
        return UniqueCertContext();
    }
    return CertificateFromDer(der);
}

}  // namespace kzwin
