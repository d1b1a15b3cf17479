#include "AgentIdentity.h"

#include <cstdio>
#include <string>

#include "AgentIdentityTasks.h"
#include "AnsiCodePage.h"
#include "Basekit.h"
#include "ClientIdentity.h"

namespace agent {

namespace {

std::wstring Wide(const char* text)
{
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

const wchar_t* OutcomeText(ClientIdentity::Outcome outcome)
{
    switch (outcome) {
        case ClientIdentity::Outcome::Kept:
            return L"kept";
        case ClientIdentity::Outcome::Issued:
            return L"certificate renewed";
        case ClientIdentity::Outcome::Created:
            return L"created";
        case ClientIdentity::Outcome::Failed:
            break;
    }
    return L"failed";
}

}  // namespace

bool PrepareIdentity(const wchar_t* machineName, ClientIdentity& identity)
{
    const ClientIdentity::Outcome outcome = identity.Ensure(machineName);
    if (outcome == ClientIdentity::Outcome::Failed) {
        const std::wstring text = L"Agent identity unavailable: " + Wide(identity.LastError());
        EventLogger::WriteErrorLogEvent(text);
        std::fprintf(stderr, "%s\n", AnsiFromWide(text).c_str());
        return false;
    }
    const std::wstring text = std::wstring(L"Agent identity ") + OutcomeText(outcome) +
                              L", key fingerprint " + Wide(identity.Fingerprint());
    EventLogger::WriteInfoLogEvent(text);
    std::fprintf(stderr, "%s\n", AnsiFromWide(text).c_str());
    return true;
}

bool RemoveIdentity()
{
    ClientIdentity identity(kIdentityContainer, ClientIdentity::KeySet::Machine);
    if (!identity.Remove()) {
        EventLogger::WriteErrorLogEvent(L"Agent identity could not be removed: " +
                                        Wide(identity.LastError()));
        return false;
    }
    EventLogger::WriteInfoLogEvent(L"Agent identity removed");
    return true;
}

}  // namespace agent
