#include "console/Webhook.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <vector>

#include "console/Log.h"

namespace console {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The error text in ParseWebhookUrl spells this number out, so change both together.
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr char kComponent[] = "webhook";

std::string Lower(std::string text)
{
    // The cast matters: passing a negative char to tolower is undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsHostNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Checks characters alone; whether the text forms a real address shows when it is resolved. A zone
// suffix such as %eth0 is refused because of its percent sign.
bool IsIpv6Char(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

}  // namespace

// Cuts the address by position into scheme, authority and target, and returns nullopt at the first
// rule broken. why is written on failure alone, so its content means nothing after a success.
std::optional<WebhookUrl> ParseWebhookUrl(const std::string& url, std::string& why)
{
    if (url.size() > kMaxUrlBytes) {
        why = "the address is longer than 2048 bytes";
        return std::nullopt;
    }
    // The target and host go into the request as they are, so a CR or LF let through here could
    // break up the request line or the Host header.
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            why = "the address contains a space or a control character";
            return std::nullopt;
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        why = "the address must start with http:// or https://";
        return std::nullopt;
    }
    WebhookUrl out;
    const std::string scheme = Lower(url.substr(0, schemeEnd));
    if (scheme == "http") {
        out.tls = false;
        out.port = "80";
    } else if (scheme == "https") {
        out.tls = true;
        out.port = "443";
    } else {
        why = "only http:// and https:// addresses are allowed";
        return std::nullopt;
    }
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.find('@') != std::string::npos) {
        why = "a user name or password in the address is not allowed";
        return std::nullopt;
    }
    std::string portText;
    bool portGiven = false;
    // An IPv6 literal has colons of its own, so the brackets have to be taken off before a port is
    // looked for.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            why = "the IPv6 address has no closing bracket";
            return std::nullopt;
        }
        out.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                why = "unexpected text after the IPv6 address";
                return std::nullopt;
            }
            portText = after.substr(1);
            portGiven = true;
        }
        if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), IsIpv6Char) ||
            out.host.find(':') == std::string::npos) {
            why = "the IPv6 address is not valid";
            return std::nullopt;
        }
    } else {
        // Splits at the first colon. An unbracketed ::1 therefore has an empty host, and h:1:2 has
        // the port text 1:2; both are refused.
        const auto colon = authority.find(':');
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            portGiven = true;
        }
        out.host = authority.substr(0, colon);
        if (out.host.empty()) {
            why = "the address has no host";
            return std::nullopt;
        }
        if (!std::all_of(out.host.begin(), out.host.end(), IsHostNameChar)) {
            why = "the host name contains characters that are not allowed";
            return std::nullopt;
        }
    }
    if (portGiven) {
        // The limit of five digits also keeps std::stol below from throwing on an overflow.
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            why = "the port is not a number";
            return std::nullopt;
        }
        const long port = std::stol(portText);
        if (port < 1 || port > 65535) {
            why = "the port is not between 1 and 65535";
            return std::nullopt;
        }
        // Converting back from the number drops leading zeros: 0443 becomes 443, which the
        // comparison with the default port below relies on.
        out.port = std::to_string(port);
    }
    // Keeps path and query without the fragment and makes sure of a leading slash: ?a=1#x becomes
    // /?a=1, and an empty rest becomes a single slash.
    std::string target = url.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    out.target = target;
    const bool v6 = out.host.find(':') != std::string::npos;
    out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
    if (out.port != (out.tls ? "443" : "80")) out.hostHeader += ":" + out.port;
    return out;
}

bool ValidWebhookUrl(const std::string& url, std::string& why)
{
    // Empty passes here but not in ParseWebhookUrl, so Post refuses an empty address; callers have
    // to skip rules without a webhook themselves.
    if (url.empty()) return true;
    return ParseWebhookUrl(url, why).has_value();
}

std::string WebhookUrlForLog(const std::string& url)
{
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const auto schemeEnd = shown.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto slash = shown.find('/', authorityStart);
    // Searches backwards from the first slash after the scheme, so an at sign inside the path is
    // left alone.
    const auto at = shown.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= authorityStart) shown.erase(authorityStart, at + 1 - authorityStart);
    return Sanitize(shown, 300);
}

std::string WebhookUrlForAudit(const std::string& url)
{
    std::string why;
    auto parsed = ParseWebhookUrl(url, why);
    if (!parsed) return {};
    return Sanitize(std::string(parsed->tls ? "https" : "http") + "://" + parsed->hostHeader, 300);
}

namespace {

std::optional<std::string> RefusedV4(const net::ip::address_v4& address, const WebhookPolicy& policy)
{
    const auto b = address.to_bytes();
    if (b[0] == 0) return "an unspecified address";  // 0.0.0.0/8
    if (b[0] == 127) return "a loopback address";
    if (b[0] == 169 && b[1] == 254) return "a link-local address";
    if (b[0] >= 224 && b[0] <= 239) return "a multicast address";
    if (b[0] >= 240) return "a reserved or broadcast address";  // 240/4 and 255.255.255.255
    const bool isPrivate = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                           (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xC0) == 64);
    if (isPrivate && !policy.allowPrivate) return "a private address";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RefusedWebhookAddress(const net::ip::address& address, const WebhookPolicy& policy)
{
    if (address.is_v4()) return RefusedV4(address.to_v4(), policy);
    const auto v6 = address.to_v6();
    const auto b = v6.to_bytes();
    auto embedded = [&](std::size_t at) {
        return net::ip::address_v4(net::ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
    };
    auto zeros = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    if (v6.is_unspecified()) return "an unspecified address";
    if (v6.is_loopback()) return "a loopback address";
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible) reach the IPv4 address; so does NAT64.
    if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return RefusedV4(embedded(12), policy);
    if (zeros(0, 12)) return RefusedV4(embedded(12), policy);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12))
        return RefusedV4(embedded(12), policy);
    if (b[0] == 0xFF) return "a multicast address";
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "a link-local address";
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0 && !policy.allowPrivate)
        return "a private address";  // site-local
    if ((b[0] & 0xFE) == 0xFC && !policy.allowPrivate) return "a private address";
    return std::nullopt;
}

namespace {

// "localhost" and names under it stand for the host itself whatever a resolver says.
bool IsLocalName(std::string host)
{
    host = Lower(host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    const std::string suffix = ".localhost";
    return host == "localhost" || (host.size() > suffix.size() &&
                                   host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace

bool CheckWebhookUrl(const std::string& url, const WebhookPolicy& policy, std::string& why)
{
    if (url.empty()) return true;
    auto parsed = ParseWebhookUrl(url, why);
    if (!parsed) return false;
    if (IsLocalName(parsed->host)) {
        why = "the host names this machine";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The same resolver the call uses: it also reads numbers in every form inet_aton takes
    // (2130706433, 0x7f.1, 127.1), so none of them hides a loopback address.
    if (getaddrinfo(parsed->host.c_str(), nullptr, &hints, &found) != 0) return true;
    std::optional<std::string> refused;
    for (auto* ai = found; ai != nullptr && !refused; ai = ai->ai_next) {
        net::ip::address address;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            address = net::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            net::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
            address = net::ip::address_v6(bytes);
        } else {
            continue;
        }
        refused = RefusedWebhookAddress(address, policy);
    }
    freeaddrinfo(found);
    if (refused) {
        why = "the host resolves to " + *refused + ", which webhooks may not call";
        return false;
    }
    return true;
}

namespace {

struct Job {
    WebhookUrl url;
    std::string shownUrl;
    std::string body;
};

}  // namespace

class Delivery;

struct WebhookSender::Core : std::enable_shared_from_this<WebhookSender::Core> {
    Core(net::io_context& io, Options options) : io(io), options(std::move(options)) {}

    // Starts waiting deliveries while there is room. Called without the lock held.
    void Pump();
    void Finished();

    net::io_context& io;
    const Options options;
    ssl::context tls{ssl::context::tls_client};

    std::mutex mutex;
    bool closed = false;
    std::deque<Job> waiting;
    std::size_t active = 0;
    // Weak, because each Delivery owns the Core and strong pointers here would form a cycle. The
    // destructor uses the list to reach what is in progress.
    std::vector<std::weak_ptr<Delivery>> running;
    std::uint64_t droppedInBurst = 0;

    std::atomic<std::uint64_t> attempts{0}, delivered{0}, failed{0}, dropped{0}, refused{0};
};

// One POST with its retries. Every handler runs on the delivery's strand, so its members need no
// lock; the deadline and the operations are told apart by an attempt number.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    // The initialisers depend on member order: core_ must come before strand_, and strand_ before
    // the resolver and timers built on it. The request is built once and sent unchanged on each
    // attempt.
    Delivery(std::shared_ptr<WebhookSender::Core> core, Job job)
        : core_(std::move(core)),
          job_(std::move(job)),
          strand_(net::make_strand(core_->io)),
          resolver_(strand_),
          deadline_(strand_),
          pause_(strand_)
    {
        request_.method(http::verb::post);
        request_.target(job_.url.target);
        request_.version(11);
        request_.set(http::field::host, job_.url.hostHeader);
        request_.set(http::field::user_agent, "halvex-console");
        request_.set(http::field::content_type, "application/json");
        request_.set(http::field::connection, "close");
        request_.body() = std::move(job_.body);
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        request_.prepare_payload();
    }

    // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
    // already. Posting puts the first attempt on the strand.
    void Start()
    {
        net::post(strand_, [self = shared_from_this()] { self->Attempt(); });
    }

    // May be called from any thread, as the work is posted to the strand. A delivery in its retry
    // pause is woken by the cancelled timer and finishes there.
    void Abort()
    {
        net::post(strand_, [self = shared_from_this()] {
            self->aborted_ = true;
            self->pause_.cancel();
            self->StopAttempt();
        });
    }

private:
    void Attempt()
    {
        // Abort can reach the strand before the first attempt does, since Pump calls Start after
        // releasing the lock.
        if (aborted_) return Finish();
        ++attempt_;
        ++generation_;
        inAttempt_ = true;
        timedOut_ = false;
        core_->attempts++;
        // Streams and parser serve one attempt each, and bytes left in the buffer would be read as
        // the start of the next answer.
        plain_.reset();
        tls_.reset();
        parser_.emplace();
        parser_->body_limit(64 * 1024);
        buffer_.clear();
        const unsigned generation = generation_;
        deadline_.expires_after(core_->options.timeout);
        deadline_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            // Cancelling a timer cannot recall a handler that is already queued. The generation
            // number and inAttempt_ keep such a late one from stopping a newer attempt or one that
            // has ended.
            if (ec || generation != self->generation_ || !self->inAttempt_) return;
            // Set before the operations are cancelled, so that Fail reports a timeout instead of
            // the cancellation error.
            self->timedOut_ = true;
            self->StopAttempt();
        });
        resolver_.async_resolve(
            job_.url.host, job_.url.port,
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                self->OnResolved(ec, r);
            });
    }

    // Cancels whatever the current attempt waits for; its handler then reports the failure.
    void StopAttempt()
    {
        resolver_.cancel();
        if (plain_) plain_->close();
        if (tls_) beast::get_lowest_layer(*tls_).close();
    }

    void OnResolved(beast::error_code ec, const tcp::resolver::results_type& results)
    {
        if (ec) return Fail("cannot resolve the host", ec);
        // Every address is checked, and only these endpoints are connected to below: nothing is
        // resolved again between the check and the connection.
        for (const auto& entry : results) {
            if (auto refused = RefusedWebhookAddress(entry.endpoint().address(), core_->options.policy))
                return Refuse(*refused);
        }
        auto onConnect = [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            self->OnConnected(ec);
        };
        if (job_.url.tls) {
            tls_.emplace(strand_, core_->tls);
            beast::get_lowest_layer(*tls_).async_connect(results, onConnect);
        } else {
            plain_.emplace(strand_);
            plain_->async_connect(results, onConnect);
        }
    }

    void OnConnected(beast::error_code ec)
    {
        if (ec) return Fail("cannot connect", ec);
        // Attempt empties both streams and OnResolved fills one, so an empty tls_ means plain
        // HTTP.
        if (!tls_) return Send(*plain_);
        beast::error_code notAnAddress;
        net::ip::make_address(job_.url.host, notAnAddress);
        // Server name indication is for names only; an address is checked against the certificate's
        // addresses by the verification below.
        if (notAnAddress && !SSL_set_tlsext_host_name(tls_->native_handle(), job_.url.host.c_str())) {
            return Fail("cannot set the TLS server name", beast::error_code());
        }
        tls_->set_verify_mode(ssl::verify_peer);
        // Ties the certificate to the host from the address; verify_peer alone would accept a
        // valid certificate issued for another host.
        tls_->set_verify_callback(ssl::host_name_verification(job_.url.host));
        tls_->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->Fail("TLS handshake failed", ec);
            self->Send(*self->tls_);
        });
    }

    // Shared by both stream types. Capturing stream by reference works because it lives in plain_
    // or tls_, self keeps the delivery alive, and the streams are reset only in Attempt and
    // Finish.
    template <typename Stream>
    void Send(Stream& stream)
    {
        http::async_write(
            stream, request_, [self = shared_from_this(), &stream](beast::error_code ec, std::size_t) {
                if (ec) return self->Fail("cannot send the request", ec);
                // The status decides the outcome, so reading stops after the header and the
                // answer's body is not waited for.
                http::async_read_header(stream, self->buffer_, *self->parser_,
                                        [self](beast::error_code ec, std::size_t) { self->OnAnswer(ec); });
            });
    }

    void OnAnswer(beast::error_code ec)
    {
        if (ec) return Fail("no answer", ec);
        const unsigned status = parser_->get().result_int();
        // Redirects are not followed: a 301 counts as a failed attempt like a 500, and is retried.
        if (status < 200 || status > 299)
            return Fail("answered HTTP " + std::to_string(status), beast::error_code());
        EndAttempt();
        core_->delivered++;
        Finish();
    }

    // Not retried: the same name would most likely resolve to the same place again.
    void Refuse(const std::string& what)
    {
        EndAttempt();
        core_->refused++;
        LogWarning(kComponent, "not calling " + job_.shownUrl + ": the host resolves to " + what +
                                   ", which webhooks may not call");
        Finish();
    }

    void EndAttempt()
    {
        inAttempt_ = false;
        deadline_.cancel();
        StopAttempt();
    }

    // Common end of a failed attempt: records the reason, then either schedules the next attempt
    // or gives up. ec may be empty when the failure is not a network error, such as an HTTP
    // status.
    void Fail(const std::string& what, beast::error_code ec)
    {
        EndAttempt();
        if (timedOut_) {
            lastError_ = "timed out after " + std::to_string(core_->options.timeout.count()) + " ms";
        } else {
            lastError_ = ec ? what + ": " + ec.message() : what;
        }
        // An aborted delivery is counted neither as delivered nor as failed.
        if (aborted_) return Finish();
        bool closed;
        {
            // The lock is released before Finish is reached, because Core::Finished takes the same
            // mutex, which is not recursive.
            std::lock_guard<std::mutex> lock(core_->mutex);
            closed = core_->closed;
        }
        // attempt_ counts from 1, so 3 retries allow 4 attempts in all.
        if (!closed && attempt_ <= core_->options.retries) {
            // 1x, 2x, 4x ... the first pause, so a briefly unavailable endpoint is not hammered.
            auto pause = core_->options.firstPause;
            // With the default 1000 ms the pauses are 1000, 2000 and 4000 ms. The loop may step
            // past the maximum, 16000 to 32000 for instance, and std::min brings that back to
            // 30000.
            for (int i = 1; i < attempt_ && pause < core_->options.maxPause; ++i) pause *= 2;
            pause_.expires_after(std::min(pause, core_->options.maxPause));
            pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (ec || self->aborted_) return self->Finish();
                self->Attempt();
            });
            return;
        }
        core_->failed++;
        if (!closed) {
            LogWarning(kComponent, "POST to " + job_.shownUrl + " failed after " + std::to_string(attempt_) +
                                       (attempt_ == 1 ? " attempt: " : " attempts: ") + Sanitize(lastError_));
        }
        Finish();
    }

    void Finish()
    {
        // Guards the slot count: a delivery must give its slot back once only.
        if (finished_) return;
        finished_ = true;
        plain_.reset();
        tls_.reset();
        core_->Finished();
    }

    std::shared_ptr<WebhookSender::Core> core_;
    Job job_;
    net::strand<net::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    net::steady_timer deadline_;
    net::steady_timer pause_;
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    int attempt_ = 0;
    unsigned generation_ = 0;
    bool inAttempt_ = false;
    bool timedOut_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    std::string lastError_;
};

// Takes the mutex itself, so callers must not hold it. Moving a job from waiting to active under
// one lock keeps their sum, which Post checks, unchanged.
void WebhookSender::Core::Pump()
{
    std::vector<std::shared_ptr<Delivery>> start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        while (!waiting.empty() && active < options.maxActive) {
            auto delivery = std::make_shared<Delivery>(shared_from_this(), std::move(waiting.front()));
            waiting.pop_front();
            ++active;
            running.push_back(delivery);
            start.push_back(std::move(delivery));
        }
    }
    // Started after the lock is released, which keeps the locked section short.
    for (auto& d : start) d->Start();
}

void WebhookSender::Core::Finished()
{
    std::uint64_t droppedMeanwhile = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (active > 0) --active;
        // The delivery calling this is still held by its own handler, so its entry goes in a later
        // call.
        running.erase(
            std::remove_if(running.begin(), running.end(), [](const auto& w) { return w.expired(); }),
            running.end());
        droppedMeanwhile = droppedInBurst;
        droppedInBurst = 0;
    }
    // A single drop was already logged by Post, so a summary is written only for two or more.
    if (droppedMeanwhile > 1) {
        LogWarning(kComponent,
                   std::to_string(droppedMeanwhile) + " webhook calls were dropped: the queue was full");
    }
    Pump();
}

WebhookSender::WebhookSender(boost::asio::io_context& io, Options options)
    : core_(std::make_shared<Core>(io, std::move(options)))
{
    // Loading errors are logged and construction goes on. Plain HTTP is unaffected, while HTTPS
    // deliveries fail in the handshake if no loaded authority vouches for the server.
    beast::error_code ec;
    core_->tls.set_default_verify_paths(ec);
    if (ec) LogWarning(kComponent, "the system's certificate authorities cannot be loaded: " + ec.message());
    if (!core_->options.extraCaFile.empty()) {
        core_->tls.load_verify_file(core_->options.extraCaFile, ec);
        if (ec)
            LogWarning(kComponent,
                       "cannot load " + Sanitize(core_->options.extraCaFile) + ": " + ec.message());
    }
    SSL_CTX_set_min_proto_version(core_->tls.native_handle(), TLS1_2_VERSION);
}

// Setting closed under the lock stops Pump from starting more and Fail from retrying. The aborts
// are only posted, so the io_context has to keep running for them to take effect.
WebhookSender::~WebhookSender()
{
    std::vector<std::shared_ptr<Delivery>> abort;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->closed = true;
        core_->waiting.clear();
        for (auto& weak : core_->running) {
            if (auto d = weak.lock()) abort.push_back(std::move(d));
        }
    }
    for (auto& d : abort) d->Abort();
}

// True means queued, not delivered; the outcome shows up later in the counters and the log.
bool WebhookSender::Post(const std::string& url, std::string body)
{
    std::string why;
    auto parsed = ParseWebhookUrl(url, why);
    if (!parsed) {
        core_->dropped++;
        LogWarning(kComponent, "not calling " + WebhookUrlForLog(url) + ": " + why);
        return false;
    }
    bool queued = false;
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->closed) {
            core_->dropped++;
            return false;
        }
        // Deliveries in progress count too: with the defaults, 16 active and 984 waiting fill the
        // limit of 1000.
        if (core_->waiting.size() + core_->active >= core_->options.maxQueued) {
            core_->dropped++;
            // One line per burst; the count of the rest is logged when the queue moves again.
            firstDrop = core_->droppedInBurst++ == 0;
        } else {
            core_->waiting.push_back(Job{std::move(*parsed), WebhookUrlForLog(url), std::move(body)});
            queued = true;
        }
    }
    if (firstDrop) {
        LogWarning(kComponent, "webhook queue full (" + std::to_string(core_->options.maxQueued) +
                                   " calls): dropping the call to " + WebhookUrlForLog(url));
    }
    // Called outside the block above because Pump locks the mutex again.
    if (queued) core_->Pump();
    return queued;
}

WebhookSender::Stats WebhookSender::GetStats() const
{
    Stats stats;
    stats.attempts = core_->attempts.load();
    stats.delivered = core_->delivered.load();
    stats.failed = core_->failed.load();
    stats.dropped = core_->dropped.load();
    stats.refused = core_->refused.load();
    return stats;
}

}  // namespace console
