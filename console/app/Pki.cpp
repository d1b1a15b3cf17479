/*
 * Makes and renews X.509 certificates with OpenSSL, and reads names, expiry and serial back from
 * PEM files. Creation builds a self-signed CA and a server certificate in memory and writes files
 * only once both are signed. Renewal loads the CA's pair from disk, issues for a new server key
 * and swaps the two server files by rename. Both go through IssueServer and the same PEM writers,
 * and no state is kept between calls.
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
#include <ctime>
#include <functional>
#include <memory>

namespace console {
namespace {

// Overload resolution picks the matching OpenSSL free function, so every early return below
// releases what it holds.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// Null when generation fails; both callers test for that before using the key.
Owned<EVP_PKEY> NewKey()
{
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// value uses OpenSSL's configuration syntax, such as "critical,CA:FALSE". Returns false when it
// cannot be parsed, which is how a malformed host name is caught.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's
    // extension. So cert needs its key set first, and a CA needs its subject key identifier before
    // it issues.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext appends a copy (-1 means at the end), so ext still frees its own object.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The result is unfinished: the caller must set the issuer, add the extensions and sign last.
Owned<X509> NewCertificate(EVP_PKEY* key, const std::string& commonName, long days)
{
    Owned<X509> cert(X509_new());
    if (!cert) return nullptr;
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    Owned<BIGNUM> serial(BN_new());
    // A random serial needs no counter kept between runs.
    BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour back lets a peer whose clock is up to an hour slow accept a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This pointer belongs to the certificate: the entries change it in place and it must not be
    // freed.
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
    // The mode applies from creation, so a private key never exists with wider permissions, not
    // even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        error = "cannot create " + path;
        return false;
    }
    // On success the stream owns fd, so exactly one of fclose and close may run below.
    FILE* f = fdopen(fd, "w");
    // The flush must precede fsync, which only sees what has left the stream's buffer. Removing a
    // partly written file is left to the caller, as Replace does.
    const bool ok = f && write(f) == 1 && std::fflush(f) == 0 && fsync(fd) == 0;
    if (f)
        std::fclose(f);
    else
        ::close(fd);
    if (!ok) error = "cannot write " + path;
    return ok;
}

bool IsIpLiteral(const std::string& name)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// A server certificate for names, issued by ca with caKey.
Owned<X509> IssueServer(EVP_PKEY* serverKey, X509* ca, EVP_PKEY* caKey, const std::vector<std::string>& names,
                        std::string& error)
{
    auto server = NewCertificate(serverKey, names.empty() ? "localhost" : names.front(), 825);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca));
    std::string san;
    for (const auto& n : names)
        san += (san.empty() ? "" : ",") + std::string(IsIpLiteral(n) ? "IP:" : "DNS:") + n;
    // Signing comes last because the signature covers the extensions. X509_sign returns the
    // signature's length, hence the test for more than 0.
    const bool ok = AddExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
                    AddExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature") &&
                    AddExtension(server.get(), ca, NID_ext_key_usage, "serverAuth") &&
                    AddExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always") &&
                    (san.empty() || AddExtension(server.get(), ca, NID_subject_alt_name, san)) &&
                    X509_sign(server.get(), caKey, EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot issue the server certificate (a host name or address may be malformed)";
        return nullptr;
    }
    return server;
}

bool WriteKey(const std::string& path, EVP_PKEY* key, std::string& error)
{
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase; mode
    // 0600 is what restricts reading it.
    return WritePem(
        path, 0600,
        [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); }, error);
}

// The server's file holds its certificate and then the CA's, so clients get the chain.
bool WriteServerCertificate(const std::string& path, X509* server, X509* ca, std::string& error)
{
    return WritePem(
        path, 0644, [&](FILE* f) { return PEM_write_X509(f, server) == 1 ? PEM_write_X509(f, ca) : 0; },
        error);
}

// Reads the first certificate only, which in a server file is the server's own. A missing file and
// a malformed one both give null.
Owned<X509> ReadCertificate(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    Owned<X509> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

Owned<EVP_PKEY> ReadKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    Owned<EVP_PKEY> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

// The DNS names and IP addresses a certificate is for, in its order.
std::vector<std::string> NamesOf(X509* cert)
{
    std::vector<std::string> names;
    // This is a decoded copy that the function owns and frees below; null here gives an empty
    // list.
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!list) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(list); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(list, i);
        if (n->type == GEN_DNS) {
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                               ASN1_STRING_length(n->d.dNSName));
        } else if (n->type == GEN_IPADD) {
            // Addresses are stored as raw bytes, 4 for IPv4 and 16 for IPv6. As text they can go
            // through IssueServer again: 7F 00 00 01 becomes 127.0.0.1.
            const int length = ASN1_STRING_length(n->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                          sizeof text))
                names.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

// Writes through path.new and renames it over path: a reader sees the old file or the new one.
bool Replace(const std::string& path, const std::function<bool(const std::string&, std::string&)>& write,
             std::string& error)
{
    // The same folder means the same file system, which rename needs. A leftover from an
    // interrupted run is removed first, since WritePem refuses an existing file.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    if (!write(temporary, error)) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path;
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool MakeCertificates(const std::string& folder, const std::vector<std::string>& names, std::string& error,
                      const std::string& caKeyPath)
{
    auto caKey = NewKey();
    auto serverKey = NewKey();
    if (!caKey || !serverKey) {
        error = "cannot make ECDSA P-256 keys";
        return false;
    }
    auto ca = NewCertificate(caKey.get(), "Halvex console CA", 3650);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // pathlen:0 lets this CA issue server certificates but no further CA.
    const bool ok = AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
                    X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot issue the certificate authority";
        return false;
    }
    auto server = IssueServer(serverKey.get(), ca.get(), caKey.get(), names, error);
    if (!server) return false;
    // The CA's key is written first and the chain stops at the first failure, so an existing key
    // file ends the run before any other file is created.
    return WriteKey(caKeyPath.empty() ? folder + "/ca.key" : caKeyPath, caKey.get(), error) &&
           WritePem(
               folder + "/ca.crt", 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }, error) &&
           WriteKey(folder + "/server.key", serverKey.get(), error) &&
           WriteServerCertificate(folder + "/server.crt", server.get(), ca.get(), error);
}

bool RenewServerCertificate(const RenewRequest& request, std::string& serial, std::string& error)
{
    auto ca = ReadCertificate(request.caCert);
    if (!ca) {
        error = "cannot read the certificate authority " + request.caCert;
        return false;
    }
    auto caKey = ReadKey(request.caKey);
    if (!caKey) {
        error = "cannot read the certificate authority's key " + request.caKey;
        return false;
    }
    // With a key from another CA the new certificate would carry this CA's name but a signature
    // that clients cannot verify.
    if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
        error = request.caKey + " is not the key of the certificate authority " + request.caCert;
        return false;
    }
    // The current certificate is read only when no names are given, so with names a lost or
    // damaged one can still be replaced.
    std::vector<std::string> names = request.names;
    if (names.empty()) {
        auto current = ReadCertificate(request.serverCert);
        if (!current) {
            error = "cannot read " + request.serverCert + " for its names (give --names)";
            return false;
        }
        names = NamesOf(current.get());
        if (names.empty()) {
            error = request.serverCert + " names no host (give --names)";
            return false;
        }
    }
    auto serverKey = NewKey();
    if (!serverKey) {
        error = "cannot make an ECDSA P-256 key";
        return false;
    }
    auto server = IssueServer(serverKey.get(), ca.get(), caKey.get(), names, error);
    if (!server) return false;
    // The key first: a reload between the two renames finds a pair that does not match and keeps
    // the certificate it serves.
    if (!Replace(
            request.serverKey,
            [&](const std::string& path, std::string& e) { return WriteKey(path, serverKey.get(), e); },
            error) ||
        !Replace(
            request.serverCert,
            [&](const std::string& path, std::string& e) {
                return WriteServerCertificate(path, server.get(), ca.get(), e);
            },
            error))
        return false;
    // Read back from the renamed file, so it reports what is on disk.
    serial = CertificateSerial(request.serverCert);
    return true;
}

std::optional<std::int64_t> CertificateNotAfter(const std::string& pemFile)
{
    auto cert = ReadCertificate(pemFile);
    if (!cert) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
    // The broken-down time is in UTC; mktime would shift it by the local zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string CertificateSerial(const std::string& pemFile)
{
    auto cert = ReadCertificate(pemFile);
    if (!cert) return {};
    Owned<BIGNUM> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (!number) return {};
    // OpenSSL allocates this string, so it is copied and then released with OPENSSL_free. Digits
    // come in pairs: 2587 gives "0A1B".
    char* hex = BN_bn2hex(number.get());
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    return text;
}

}  // namespace console
