#pragma once
// Fakes of the libraries the action handlers call. Every call is written to one journal, in
// order, so tests can check sequences across the libraries and the connection.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Compactor.h"
#include "WmiManager.h"

struct ActionFakeData {
    std::vector<std::shared_ptr<WmiStorageVolume>> volumes;  // what GetVolumeInfo returns (copied)
    std::deque<int> sendResults;  // scripted SendPacket results, then the byte count
    std::vector<std::wstring> journal;
    std::vector<std::wstring> sent;
};

ActionFakeData& Fake();
void ResetFake();
// What the connection does with a sent text: journal it and return the scripted result (else
// the byte count).
int FakeSend(const std::wstring& text);
// The callbacks handed to the (last) engine built.
Compactor::AnalysisCallback EngineAnalysisCallback();
Compactor::CompletionCallback EngineCompletionCallback();
