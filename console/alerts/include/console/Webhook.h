// Webhooks of alert rules: a JSON body POSTed over http:// or https:// on the server's
// io_context. Posting only queues: the caller never waits for the network. Each delivery has a
// timeout per attempt and is retried with a growing pause; the queue is bounded and drops (with a
// log line) what does not fit, so a dead or slow endpoint can neither block nor bloat the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace console {

// The parts of a webhook address that the sender uses.
struct WebhookUrl {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // "80" / "443" when not given
    std::string target;  // path and query, at least "/"; the fragment is dropped
    std::string hostHeader;
};

// Whether a rule's webhook address can be used. An empty text means "no webhook" and is valid.
// Otherwise it must be an absolute http:// or https:// address with a host, an optional port
// (1-65535), no user name or password, no spaces or control characters, at most 2048 bytes.
// On false, why says what is wrong (plain text for an API error).
bool ValidWebhookUrl(const std::string& url, std::string& why);
std::optional<WebhookUrl> ParseWebhookUrl(const std::string& url, std::string& why);
// The address as it may appear in a log line: without query string, fragment or user part.
std::string WebhookUrlForLog(const std::string& url);
// The address as it may appear in the audit log: scheme, host and port only (paths and queries
// often carry the receiver's token).
std::string WebhookUrlForAudit(const std::string& url);

// Where a webhook may go. Loopback, link-local, unspecified, multicast, broadcast and reserved
// addresses are never called: a rule must not make the console talk to services of its own host
// or its link. Private ranges (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7) are the
// administrator's own network and allowed unless allowPrivate is false.
struct WebhookPolicy {
    bool allowPrivate = true;
};
// Why the console does not call this address ("a loopback address", ...), nullopt when it may.
// IPv4 addresses inside IPv6 (mapped, compatible, NAT64) are judged as the IPv4 address.
std::optional<std::string> RefusedWebhookAddress(const boost::asio::ip::address& address,
                                                 const WebhookPolicy& policy);
// The check when a rule is saved: the address is valid (ValidWebhookUrl), its host is not a
// local name, and every address the host resolves to now is allowed. A name that does not
// resolve now passes: it is checked again at every call. Resolves synchronously.
bool CheckWebhookUrl(const std::string& url, const WebhookPolicy& policy, std::string& why);

class WebhookSender {
public:
    struct Options {
        std::chrono::milliseconds timeout{5000};     // per attempt: resolve, connect, TLS, send, answer
        int retries = 3;                             // attempts after the first
        std::chrono::milliseconds firstPause{1000};  // before the first retry; doubled each time
        std::chrono::milliseconds maxPause{30000};
        std::size_t maxQueued = 1000;  // deliveries waiting or in progress
        std::size_t maxActive = 16;    // deliveries in progress at once
        std::string extraCaFile;       // trusted beside the system's (tests, private CAs)
        // Checked at every call on the addresses the host resolves to; only a checked address is
        // connected to, so a name that resolves differently the second time cannot slip past.
        WebhookPolicy policy;
    };

    struct Stats {
        std::uint64_t attempts = 0;
        std::uint64_t delivered = 0;  // answered 2xx
        std::uint64_t failed = 0;     // every attempt failed
        std::uint64_t dropped = 0;    // refused: queue full, bad address or shutting down
        std::uint64_t refused = 0;    // not called: the host resolved to an address not allowed
    };

    WebhookSender(boost::asio::io_context& io, Options options);
    // Abandons what is queued and cancels what is in progress; never waits for the network.
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    // Queues one POST of body (JSON) to url. false when it was dropped (logged).
    bool Post(const std::string& url, std::string body);
    Stats GetStats() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace console
