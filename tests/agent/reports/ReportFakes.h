#pragma once
// What the fake Sysprobe and Guardstat return, and what the fake connection recorded.
#include <map>
#include <string>
#include <vector>

#include "WmiManager.h"

struct ReportFakeData {
    std::wstring antivirus[2], firewall[2];
    WmiProcessor processor;
    std::wstring make, model;
    WmiOperatingSystem os;
    std::vector<std::shared_ptr<WmiProcess>> processes;
    std::vector<std::shared_ptr<WmiStartupCommand>> startup;
    std::map<std::wstring, ProcessInfo> fileInfo;  // by exact path
    // Observed
    int processListCalls = 0;
    std::vector<std::wstring> fileInfoPaths;
    std::vector<std::wstring> sent;
};

ReportFakeData& Fake();
void ResetFake();
