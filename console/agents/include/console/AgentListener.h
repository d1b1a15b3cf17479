// The agent listener: TLS 1.2/1.3 on the agent port, one session per connection. A session that
// completes no handshake within the handshake timeout, or sends no complete packet within the
// idle timeout, is closed; unreadable packets, and packets before the hello, are logged with the
// device and dropped as bad packets, and a run of them closes the session. Only this folder
// speaks the agent protocol's bytes.
//
// Limits: at most `sessionCap` sessions (the descriptor budget, see ConnectionLimits.h) and
// max_agent_connections_per_address from one client address; when the cap is reached or the
// process is out of descriptors, accepting pauses with a growing back-off (AcceptBackoff) and
// says so once per interval. Each session writes at most LineBudget::kLines log lines a minute.
//
// Identity: the listener asks each agent for a TLS client certificate; one that presents none is
// still accepted. A presented certificate must be self-signed (no chain is looked at: what proves
// the agent is the key the handshake shows it holds), and the SHA-256 of its public key
// (SubjectPublicKeyInfo, DER) goes to the device hub with the hello as the connection's proof.
// A machine name is cleaned (CleanMachineName) before the hub sees it; one with control or
// format characters closes the connection.
//
// Threads: the accept loop and its back-off timer run on one strand, each session on its own
// strand of the io_context. The listener's state (statistics, per-address counts, the session
// registry) is shared by the listener and its sessions, so it outlives both.
// Locks: the registry's mutex and AddressCounts' are each taken alone (never one inside the other,
// and neither across a call into the device hub).
#pragma once

#include <openssl/x509.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "console/Config.h"

namespace console {

class DeviceHub;

struct ListenerStats {
    std::atomic<std::int64_t> accepted{0}, refused{0}, handshakeFailed{0}, timedOut{0}, badPackets{0},
        sessions{0};
    std::atomic<std::int64_t> refusedPerAddress{0};  // of refused: the client address held its limit
    std::atomic<std::int64_t> acceptPauses{0};       // out of descriptors or the session cap reached
    std::atomic<std::int64_t> handlerErrors{0};      // packets dropped because handling them threw
};

class AgentListener {
public:
    // sessionCap: most sessions at once (the descriptor budget's share, at most max_agents).
    AgentListener(boost::asio::io_context& io, boost::asio::ssl::context& tls, const Config& config,
                  DeviceHub& hub, std::int64_t sessionCap);
    ~AgentListener();
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;

    // Binds and starts accepting (port 0: any free port, see Port()); logs
    // "agents: listening on ADDRESS:PORT". A port in use or a bad address is an error.
    bool Start(std::string& error);
    // Stops accepting; open sessions go on.
    void StopAccepting();
    // Closes every open session (each tells the device hub it closed).
    void CloseSessions();
    // Both of the above.
    void Stop();
    unsigned short Port() const;
    std::size_t OpenSessions() const;
    // Statistics; the pointer keeps them alive after the listener is gone.
    std::shared_ptr<const ListenerStats> Stats() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The server's TLS context for agents and browsers: TLS 1.2 and 1.3 only, the server certificate
// chain and key of the configuration. Returns false with a readable error when a file is missing
// or unreadable.
bool MakeServerTlsContext(const Config& config, boost::asio::ssl::context& tls, std::string& error);

// The lower-case hex SHA-256 of the certificate's SubjectPublicKeyInfo (DER); empty for none.
std::string PublicKeyFingerprint(X509* certificate);

}  // namespace console
