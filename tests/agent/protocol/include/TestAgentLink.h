#pragma once
// An AgentLink for tests: its own recursive lock and machine name, and a record of every text
// sent instead of a connection. onSend, when set, takes each text instead and gives the result.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AgentLink.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "Packet.h"

class TestAgentLink final : public agent::AgentLink {
public:
    TestAgentLink() { InitializeCriticalSection(&lock_); }
    ~TestAgentLink() { DeleteCriticalSection(&lock_); }
    TestAgentLink(const TestAgentLink&) = delete;
    TestAgentLink& operator=(const TestAgentLink&) = delete;

    CRITICAL_SECTION& ConnectionLock() override { return lock_; }
    std::wstring MachineName() override { return machineName; }
    int SendPacket(const agent::Packet& packet) override { return SendPacketText(packet.ToText()); }
    int SendPacketText(const std::wstring& text) override
    {
        // Same locking as the real connection, so callers' lock use is exercised.
        CScopedLock lock(lock_);
        if (onSend) return onSend(text);
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.push_back(text);
        return static_cast<int>(agent::AnsiFromWide(text).size());
    }

    // Texts recorded so far, oldest first.
    std::vector<std::wstring> Sent()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }
    void ClearSent()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.clear();
    }

    std::wstring machineName;
    std::function<int(const std::wstring&)> onSend;

private:
    CRITICAL_SECTION lock_;
    std::mutex mutex_;
    std::vector<std::wstring> sent_;
};
