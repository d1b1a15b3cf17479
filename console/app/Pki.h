// The data folder's certificate authority: an ECDSA P-256 CA and a server certificate it issues
// for the host names and addresses the server is reached by.
#pragma once

#include <string>
#include <vector>

namespace console {

// Writes ca.crt, ca.key, server.crt and server.key into folder (keys readable by the owner
// only). names: DNS names and IP literals for the server certificate.
bool MakeCertificates(const std::string& folder, const std::vector<std::string>& names, std::string& error);

}  // namespace console
