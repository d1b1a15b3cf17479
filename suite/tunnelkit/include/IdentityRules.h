// The rules behind the agent's own TLS client identity that need no system call: the name its
// certificate carries and what to do with what the key store holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelkit {

// Longest common name an X.509 certificate may carry (RFC 5280 ub-common-name).
constexpr std::size_t kMaxCommonNameLength = 64;

// The common name of the certificate for a machine: the machine name without the white space
// around it (the characters the packet reader trims). Empty when the name cannot name a
// certificate: nothing left, longer than kMaxCommonNameLength, or holding a control or format
// character (invisible characters would let two names look alike).
std::wstring CertificateCommonName(std::wstring_view machineName);

// Whether two common names name the same machine: Windows compares machine names without regard
// to the case of ASCII letters.
bool SameMachineName(std::wstring_view a, std::wstring_view b);

// A certificate found in the store for the identity's key container.
struct StoredCertificate {
    std::wstring commonName;
    bool matchesKey = false;  // its public key is the container's key
    bool expired = false;     // outside its validity period now
};

enum class IdentityStep {
    Keep,              // the certificate at `keep` serves as it is
    IssueCertificate,  // the key stays; a new certificate is made for it
    CreateKey,         // no key yet: make the key, then its certificate
};

struct IdentityPlan {
    IdentityStep step = IdentityStep::CreateKey;
    std::size_t keep = 0;  // index of the kept certificate (step Keep)
};

// What to do given whether the container holds a key and the certificates that name it. A key
// that exists is never replaced: the console pins it, and a new key would make the machine a
// stranger. A certificate is kept when it is for that key, names this machine and is in date.
IdentityPlan PlanIdentity(bool keyExists, const std::vector<StoredCertificate>& certificates,
                          std::wstring_view commonName);

// Lower-case hexadecimal text of a digest.
std::string HexText(const std::uint8_t* bytes, std::size_t length);

}  // namespace tunnelkit
