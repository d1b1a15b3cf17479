/*
 * Counts connections per address under one mutex, and splits a descriptor limit into shares for
 * agents, HTTPS and a reserve. A successful TryAdd or an Add is undone by one Remove of the same
 * address; a refused TryAdd leaves the count as it was. Of computes the shares that Describe
 * prints, and ProcessLimit gives the limit of the running process.
 */
#include "console/ConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace console {

bool AddressCounts::TryAdd(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int& n = counts_[address];
    if (limit_ > 0 && n >= limit_) {
        if (n == 0) counts_.erase(address);
        return false;
    }
    ++n;
    return true;
}

// Ignores the limit, so a count may pass it; TryAdd then refuses until enough calls to Remove
// bring it down.
void AddressCounts::Add(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[address];
}

void AddressCounts::Remove(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(address);
    if (it == counts_.end()) return;
    if (--it->second <= 0) counts_.erase(it);
}

bool AddressCounts::AtLimit(const std::string& address) const
{
    return limit_ > 0 && Count(address) >= limit_;
}

int AddressCounts::Count(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
}

DescriptorBudget DescriptorBudget::Of(std::int64_t limit, std::int64_t reserve, std::int64_t maxHttp,
                                      std::int64_t maxAgents)
{
    DescriptorBudget b;
    b.limit = limit;
    // With limit 1024, reserve 100, maxHttp 1000 and maxAgents 5000, the reserve stays 100 (its
    // cap is 512), 924 remain, and http and agents get 462 each. With maxHttp 200, agents would
    // get 724.
    b.reserve = std::min(reserve, std::max<std::int64_t>(limit / 2, 0));
    const std::int64_t rest = std::max<std::int64_t>(limit - b.reserve, 2);
    b.http = std::max<std::int64_t>(1, std::min(maxHttp, rest / 2));
    b.agents = std::max<std::int64_t>(1, std::min(maxAgents, rest - b.http));
    return b;
}

std::int64_t DescriptorBudget::ProcessLimit()
{
    rlimit limit{};
    // A failed query or an unlimited setting counts as 1048576, so that Of has a finite number to
    // split.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::int64_t>(limit.rlim_cur);
}

std::string DescriptorBudget::Describe() const
{
    return "descriptor limit " + std::to_string(limit) + ": up to " + std::to_string(agents) +
           " agent connections and " + std::to_string(http) + " HTTPS connections, " +
           std::to_string(reserve) + " kept in reserve";
}

}  // namespace console
