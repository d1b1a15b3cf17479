// The server certificate a TLS context hands out, replaceable while the server runs: each new
// handshake takes the pair loaded last (through the context's certificate callback); handshakes
// done before keep theirs, so connected agents are not dropped.
//
// Threads: Load from any thread (a SIGHUP handler); the callback runs on the network threads.
// One mutex guards the current pair and is held only to copy or swap a pointer.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace console {

class CertificateReloader {
public:
    CertificateReloader() = default;
    CertificateReloader(const CertificateReloader&) = delete;
    CertificateReloader& operator=(const CertificateReloader&) = delete;

    // Reads a certificate chain (the server's first) and its key; on success new handshakes use
    // them. On failure (unreadable, or the key is not the certificate's) the current pair stays.
    bool Load(const std::string& certFile, const std::string& keyFile, std::string& error);
    // Makes tls hand out the current pair. This object must outlive tls.
    void Attach(boost::asio::ssl::context& tls);
    // The serial number (hexadecimal) of the certificate handed out now.
    std::string Serial() const;

private:
    struct Pair;
    static int OnCertificate(SSL* ssl, void* self);
    std::shared_ptr<const Pair> Current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const Pair> current_;
};

}  // namespace console
