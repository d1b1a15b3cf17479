/*
 * Creates a small certificate authority and one server certificate signed by it, and stores both
 * with their keys as PEM files. Keys come first, then the self-signed CA, then the server
 * certificate, which takes its issuer name and key identifier from the CA and so cannot be built
 * before it. Nothing is written until both certificates are signed. OpenSSL objects are held by
 * owning pointers, so early returns free them.
 */
#include "Pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace console {
namespace {

// One deleter with an overload for each OpenSSL type, so Owned works for these four types and
// needs a new overload for another.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// Returns null if the key cannot be made; the caller checks.
Owned<EVP_PKEY> NewKey()
{
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The context names issuer and subject because some values are computed from them: "hash" comes
// from the subject's public key, and "keyid" from the issuer's key identifier.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores its own copy, so ext is still freed here. The -1 appends.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Fills in everything except issuer, extensions and signature, which the caller has to add in that
// order.
Owned<X509> NewCertificate(EVP_PKEY* key, const std::string& commonName, long days)
{
    Owned<X509> cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    Owned<BIGNUM> serial(BN_new());
    // A random 128-bit serial keeps certificates of the same issuer name apart without a stored
    // counter.
    BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour in the past lets peers with a slightly slow clock accept the new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Halvex console"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return cert;
}

// Writes through a new file of the given mode; an existing file is never overwritten.
bool WritePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write,
              std::string& error)
{
    // O_EXCL makes the call fail if the path exists. The mode applies from creation, so a key file
    // is at no moment open to other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        error = "cannot create " + path;
        return false;
    }
    FILE* f = fdopen(fd, "w");
    // The order matters: fflush hands the buffered text to the system, and only then can fsync put
    // it on disk.
    const bool ok = f && write(f) == 1 && std::fflush(f) == 0 && fsync(fd) == 0;
    // Once fdopen succeeds, the stream owns the descriptor and fclose closes both; only after a
    // failed fdopen is fd closed directly.
    if (f)
        std::fclose(f);
    else
        ::close(fd);
    if (!ok) error = "cannot write " + path;
    return ok;
}

bool IsIpLiteral(const std::string& name)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

bool MakeCertificates(const std::string& folder, const std::vector<std::string>& names, std::string& error)
{
    auto caKey = NewKey();
    auto serverKey = NewKey();
    if (!caKey || !serverKey) {
        error = "cannot make ECDSA P-256 keys";
        return false;
    }
    auto ca = NewCertificate(caKey.get(), "Halvex console CA", 3650);
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // the root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // pathlen:0 lets this CA issue end certificates but no further CAs. Signing comes last because
    // the signature covers all the extensions.
    bool ok = AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
              AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

    auto server = NewCertificate(serverKey.get(), names.empty() ? "localhost" : names.front(), 825);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string san;
    // Names a and b give "DNS:a,DNS:b". IP literals need the IP: prefix, because clients look for
    // addresses among the IP entries.
    for (const auto& n : names)
        san += (san.empty() ? "" : ",") + std::string(IsIpLiteral(n) ? "IP:" : "DNS:") + n;
    ok = ok && AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
         AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
         AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
         (san.empty() || AddExtension(server.get(), ca.get(), NID_subject_alt_name, san)) &&
         X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot issue the certificates (a host name or address may be malformed)";
        return false;
    }
    return WritePem(
               folder + "/ca.key", 0600,
               [&](FILE* f) {
                   // No cipher and no passphrase are given, so the key is stored in plain PEM and
                   // file mode 0600 is what restricts it.
                   return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
               },
               error) &&
           WritePem(
               folder + "/ca.crt", 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }, error) &&
           WritePem(
               folder + "/server.key", 0600,
               [&](FILE* f) {
                   return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
               },
               error) &&
           WritePem(
               folder + "/server.crt", 0644,
               [&](FILE* f) {
                   // The server's own certificate has to come first and its issuer second, the
                   // order in which TLS sends a chain.
                   return PEM_write_X509(f, server.get()) == 1 ? PEM_write_X509(f, ca.get()) : 0;
               },
               error);
}

}  // namespace console
