/*
 * Reads a certificate, its chain and its key from PEM files into one reference-counted pair and
 * hands that pair to OpenSSL when a handshake asks for a certificate. Load builds and checks a new
 * pair apart from the current one and swaps it in as its last step. Attach registers
 * OnCertificate, which fetches the pair through Current and so keeps it alive by its own reference
 * while a later Load replaces it.
 */
#include "CertificateReloader.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace console {

// Owns its OpenSSL objects. Load may drop it half filled: the free functions accept null.
struct CertificateReloader::Pair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509) * chain = nullptr;  // the certificates after the server's, as the file lists them
    std::string serial;
    ~Pair()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
    }
};

namespace {

// The serial inside the certificate is borrowed, while the number and its text are new and freed
// here. 255 comes out as FF, a failed conversion as an empty text.
std::string SerialOf(X509* cert)
{
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = number ? BN_bn2hex(number) : nullptr;
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

}  // namespace

bool CertificateReloader::Load(const std::string& certFile, const std::string& keyFile, std::string& error)
{
    auto pair = std::make_shared<Pair>();
    FILE* f = std::fopen(certFile.c_str(), "r");
    if (!f) {
        error = "cannot read " + certFile;
        return false;
    }
    pair->cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    pair->chain = sk_X509_new_null();
    while (X509* next = PEM_read_X509(f, nullptr, nullptr, nullptr)) sk_X509_push(pair->chain, next);
    std::fclose(f);
    ERR_clear_error();  // the end of the file reads as an error
    if (!pair->cert) {
        error = "no certificate in " + certFile;
        return false;
    }
    f = std::fopen(keyFile.c_str(), "r");
    if (!f) {
        error = "cannot read " + keyFile;
        return false;
    }
    pair->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!pair->key) {
        error = "no private key in " + keyFile;
        return false;
    }
    if (X509_check_private_key(pair->cert, pair->key) != 1) {
        ERR_clear_error();
        error = "the private key " + keyFile + " does not belong to the certificate " + certFile;
        return false;
    }
    pair->serial = SerialOf(pair->cert);
    // Taken only now, so that a handshake does not wait for file reading; each failure above
    // leaves current_ as it was.
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(pair);
    return true;
}

void CertificateReloader::Attach(boost::asio::ssl::context& tls)
{
    SSL_CTX_set_cert_cb(tls.native_handle(), &CertificateReloader::OnCertificate, this);
}

std::string CertificateReloader::Serial() const
{
    auto pair = Current();
    return pair ? pair->serial : std::string();
}

std::shared_ptr<const CertificateReloader::Pair> CertificateReloader::Current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

// OpenSSL's callback contract: 1 goes on with the handshake, 0 ends it with an error.
int CertificateReloader::OnCertificate(SSL* ssl, void* self)
{
    auto pair = static_cast<CertificateReloader*>(self)->Current();
    if (!pair) return 1;  // the context's own pair
    // The connection takes its own references: a later Load does not change it.
    return SSL_use_cert_and_key(ssl, pair->cert, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}

}  // namespace console
