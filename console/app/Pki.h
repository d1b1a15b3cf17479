// The data folder's certificate authority: an ECDSA P-256 CA and a server certificate it issues
// for the host names and addresses the server is reached by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console {

// Writes ca.crt, ca.key, server.crt and server.key into folder (keys readable by the owner
// only). names: DNS names and IP literals for the server certificate. caKeyPath: where the CA's
// key goes (empty: folder/ca.key); elsewhere, it can be kept offline.
bool MakeCertificates(const std::string& folder, const std::vector<std::string>& names, std::string& error,
                      const std::string& caKeyPath = "");

struct RenewRequest {
    std::string caCert, caKey;          // the CA that issued the current certificate
    std::string serverCert, serverKey;  // replaced whole (a new key too), each by a rename
    std::vector<std::string> names;     // empty: the names of the current certificate
};
// Issues a new server certificate (and key) from the same CA; the agents keep trusting it. On
// success serial is the new certificate's serial number in hexadecimal.
bool RenewServerCertificate(const RenewRequest& request, std::string& serial, std::string& error);

// The end of validity (seconds since 1970) of the first certificate in a PEM file.
std::optional<std::int64_t> CertificateNotAfter(const std::string& pemFile);
// Its serial number in upper-case hexadecimal; empty when unreadable.
std::string CertificateSerial(const std::string& pemFile);

}  // namespace console
