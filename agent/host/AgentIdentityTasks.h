#pragma once
// The agent host's work on its identity (AgentIdentity.h), with logging.

class ClientIdentity;

namespace agent {

// Ensures the identity for machineName in `identity` (a machine-key-set identity of
// kIdentityContainer) and logs the outcome with the key's fingerprint. False when no certificate
// is available; the agent then connects without one.
bool PrepareIdentity(const wchar_t* machineName, ClientIdentity& identity);

// Deletes the identity's certificates and key; logs the outcome.
bool RemoveIdentity();

}  // namespace agent
