// Limits on what outsiders can hold open, shared by the agent and HTTPS ports: connections per
// client address, the descriptor budget of the process, and the pause of an accept loop that
// cannot take more. Thread-safe where said.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace console {

// Open connections per client address (thread-safe). A limit of 0 counts without limiting.
class AddressCounts {
public:
    explicit AddressCounts(int limit) : limit_(limit) {}
    // Counts one more for address unless it already holds the limit.
    bool TryAdd(const std::string& address);
    // Counts one more whatever the limit (a connection that took the place of one evicted).
    void Add(const std::string& address);
    void Remove(const std::string& address);
    bool AtLimit(const std::string& address) const;
    int Count(const std::string& address) const;
    int Limit() const { return limit_; }

private:
    int limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
};

// How the process's descriptors (RLIMIT_NOFILE) are shared: `reserve` kept for the database,
// log, listening sockets and webhook calls; of the rest the HTTPS port may hold up to
// max_http_connections but at most half, and agent sessions the remainder (at most max_agents).
struct DescriptorBudget {
    std::int64_t limit = 0;
    std::int64_t reserve = 0;
    std::int64_t http = 0;
    std::int64_t agents = 0;

    static DescriptorBudget Of(std::int64_t limit, std::int64_t reserve, std::int64_t maxHttp,
                               std::int64_t maxAgents);
    // The process's current soft limit.
    static std::int64_t ProcessLimit();
    std::string Describe() const;
};

// The pause of an accept loop that cannot take a connection now (out of descriptors, budget
// full): it grows from first to most, doubling, and starts again after an accept succeeds.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{20};
    static constexpr std::chrono::milliseconds kMost{2000};
    std::chrono::milliseconds Next()
    {
        const auto pause = next_;
        next_ = std::min(next_ * 2, kMost);
        return pause;
    }
    void Reset() { next_ = kFirst; }

private:
    std::chrono::milliseconds next_ = kFirst;
};

}  // namespace console
