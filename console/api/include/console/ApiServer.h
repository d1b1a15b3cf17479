// The HTTP API under /api/v1 over HTTPS: sessions (cookie with a CSRF header) and API keys
// (header), roles checked on the server for every route, JSON in and out.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/Store.h"

namespace console {

struct Config;
class ActionService;
class AlertEngine;
class DeviceHub;
class EventBus;

// One route of the API, as the server serves it and as the OpenAPI file must describe it.
struct RouteInfo {
    std::string method;                   // "GET", "POST", "PUT", "DELETE"
    std::string pattern;                  // e.g. "/api/v1/devices/{id}"; {id} is a positive integer
    bool authenticated;                   // false only for the health check and the login itself
    Role minRole;                         // the least role that may call it
    bool changes;                         // changes something: a cookie caller must send the CSRF header
    std::vector<std::string> query = {};  // the query parameters it takes; any other is refused
};

// A request as the routes see it, without the network.
struct ApiRequest {
    std::string method;
    std::string target;  // origin form: path and query
    std::string body;
    std::string contentType;
    std::string cookie;         // the Cookie header
    std::string authorization;  // the Authorization header
    std::string apiKey;         // the X-API-Key header
    std::string csrf;           // the X-CSRF-Token header
    std::string peer;           // client address
};

struct ApiResponse {
    int status = 200;
    std::string body;  // JSON
    std::vector<std::pair<std::string, std::string>> headers;
};

class ApiServer {
public:
    static constexpr const char* kSessionCookie = "hx_session";
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    // Requests outside /api/ (the web page's files) go to page when set; it returns false for a
    // path it does not have. Called on a worker thread.
    using PageHandler =
        std::function<bool(const std::string& path, std::string& body, std::string& contentType)>;

    // connectionCap: most HTTPS connections (the descriptor budget's share; 0: max_http_connections).
    ApiServer(boost::asio::io_context& io, boost::asio::ssl::context& tls, const Config& config, Store& store,
              DeviceHub& devices, ActionService& actions, AlertEngine& alerts, EventBus& events,
              PageHandler page = nullptr, std::int64_t connectionCap = 0);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Listens on the configured address and port (0: any free port, see Port()) and logs
    // "api: listening on ADDRESS:PORT".
    //
    // Limits: at most connectionCap connections and max_http_connections_per_address from one
    // client address (behind a trusted proxy: the address its PROXY header names). When either is
    // full, the oldest idle connection (in its TLS handshake, or waiting for a request) of the
    // address, or of all, is closed for the new one; with none idle the new one is refused. Out of
    // descriptors, accepting closes an idle connection, or pauses with a growing back-off.
    bool Start(std::string& error);
    // The phases of a stop: no new connections; wait (at most `most`) for requests being handled;
    // then Stop closes open connections and waits for the workers.
    void StopAccepting();
    bool Drain(std::chrono::milliseconds most);
    void Stop();
    unsigned short Port() const;

    // The API's periodic clean-up (run it every minute, on the workers: see PostToWorkers).
    void Housekeeping();
    // Runs f on the API's worker threads, beside the network threads.
    void PostToWorkers(std::function<void()> f);

    struct ConnectionStats {
        std::int64_t open, evicted, refused, acceptPauses;
    };
    ConnectionStats Connections() const;
    // Open live sockets (the page's WebSocket).
    std::size_t LiveSockets() const;

    // What the owner of this server answers for /metrics and the ready check; set before Start,
    // called on the workers. The checks must answer within a bound of their own.
    struct HealthCheck {
        std::string name;
        bool ok = false;
        std::string detail;  // why it failed
    };
    struct Probes {
        std::function<std::string()> metrics;  // the owner's part of the /metrics text
        std::function<std::vector<HealthCheck>()> ready;
    };
    void SetProbes(Probes probes);
    // The whole /metrics text (for the plain loopback metrics port); any thread.
    std::string MetricsText();

    // Every route the server has.
    static const std::vector<RouteInfo>& Routes();

    // One request through routing, authentication, role and CSRF checks and the route itself.
    ApiResponse Handle(const ApiRequest& request);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace console
