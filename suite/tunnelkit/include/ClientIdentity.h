// The machine's own TLS client identity (Tunnelkit.dll): an RSA key that never leaves the key
// store and a self-signed certificate naming the machine, which TlsChannel presents to servers
// that ask for a client certificate. Servers recognise the machine by the key, not by the name.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#if defined(TUNNELKIT_IDENTITY_STATIC)  // linked into a program of its own (the installer's actions)
#define TUNNELKIT_IDENTITY_API
#elif defined(TUNNELKIT_EXPORTS)
#define TUNNELKIT_IDENTITY_API __declspec(dllexport)
#else
#define TUNNELKIT_IDENTITY_API __declspec(dllimport)
#endif

// The key is a CryptoAPI key pair (RSA 2048, key exchange slot, not exportable) in the named
// container of the Enhanced RSA and AES provider; the certificate (SHA-256 with RSA, client
// authentication) is kept in the "MY" store of the same scope. With KeySet::Machine (what the
// agent uses) the key is in the machine's key set with access for LocalSystem and Administrators
// only, and the certificate in the local machine's store.
class TUNNELKIT_IDENTITY_API ClientIdentity {
public:
    enum class KeySet { Machine, CurrentUser };
    enum class Outcome {
        Failed,   // see LastError; no certificate is available
        Kept,     // key and certificate were there and are used as they are
        Issued,   // the key was there; a new certificate was made for it (name changed, expired)
        Created,  // a new key and its certificate were made
    };

    ClientIdentity(const wchar_t* container, KeySet keySet);
    ~ClientIdentity();
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    // Makes sure the key and a certificate naming machineName exist; an existing key is kept
    // whatever happens. Afterwards Certificate() is the certificate to present.
    Outcome Ensure(const wchar_t* machineName);

    // Finds the certificate of an existing key without creating anything; false when there is
    // none that belongs to the key.
    bool Load();

    // Deletes the certificates of the container and the key. True when nothing of either is left
    // (also when there was nothing).
    bool Remove();

    // The certificate found or made by Ensure or Load (owned by this object), or null.
    PCCERT_CONTEXT Certificate() const;
    // SHA-256 of the certificate's SubjectPublicKeyInfo (in DER, as `openssl pkey -pubin -outform
    // DER` writes it) as lower-case hexadecimal; "" without a certificate.
    const char* Fingerprint() const;
    const char* LastError() const;

private:
    struct State;
    State* state_;
};
