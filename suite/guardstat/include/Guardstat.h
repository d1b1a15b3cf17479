#pragma once
// Guardstat.dll: antivirus and firewall state as the Windows security center reports them.
#include <cstdint>
#include <string>

#ifdef GUARDSTAT_BUILD
#define GUARDSTAT_API __declspec(dllexport)
#else
#define GUARDSTAT_API __declspec(dllimport)
#endif

class GUARDSTAT_API Guardstat {
public:
    Guardstat();
    ~Guardstat();
    Guardstat(const Guardstat&) = delete;
    Guardstat& operator=(const Guardstat&) = delete;

    // product: display names of the registered products ("; " between several); state: the
    // state of each, in the same order ("Enabled", "Disabled", "Snoozed" or "Expired", with
    // " (out of date)" when its definitions are stale). productCount: how many are registered;
    // rawState: the security center's state word of the first one. Empty texts and zeros
    // when none is registered or the security center cannot be asked.
    // The answer is the library's last one: only the first call of a process waits for the
    // security center; an answer older than five minutes is asked for again in the background
    // while callers go on getting the one before.
    void GetAntivirusStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                            int32_t& rawState);
    void GetFirewallStatus(std::wstring& product, std::wstring& state, int32_t& productCount,
                           int32_t& rawState);
};
