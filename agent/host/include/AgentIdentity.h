#pragma once
// The agent's own TLS client identity: a key in the machine's key store and a certificate naming
// the machine, made when the service is installed (and at start when missing), presented on every
// connection, and removed with the service. The installer's uninstall removes it too.

namespace agent {

// Key container of the identity in the machine's key set (and in its certificates' key
// information, by which they are found in the local machine's "MY" store).
inline constexpr wchar_t kIdentityContainer[] = L"HalvexCloudAgent Identity";

}  // namespace agent
