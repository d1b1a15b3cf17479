// The installer's two operations return the Win32 error of the step that failed, against the
// real service control manager (of the Wine prefix).
#include <winsock2.h>  // before anything that brings in windows.h

#include <gtest/gtest.h>

#include <string>

#include "ServiceInstaller.h"

using namespace agent;

namespace {

// A name no other test or program uses, so the run leaves nothing behind for anyone else.
std::wstring TestServiceName()
{
    return L"KZInstallerTest" + std::to_wstring(GetCurrentProcessId());
}

TEST(ServiceInstaller, FailuresReturnTheirCode)
{
    const std::wstring name = TestServiceName();
    EXPECT_EQ(ServiceInstaller::UninstallService(name.c_str()),
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    ASSERT_EQ(ServiceInstaller::InstallService(name.c_str(), L"KZ installer test", SERVICE_DEMAND_START, L"",
                                               nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ServiceInstaller::InstallService(name.c_str(), L"KZ installer test", SERVICE_DEMAND_START, L"",
                                               nullptr, nullptr),
              static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    // Not running: the stop request is refused, the entry is deleted all the same.
    EXPECT_EQ(ServiceInstaller::UninstallService(name.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ServiceInstaller::UninstallService(name.c_str()),
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
