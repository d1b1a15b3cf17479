#pragma once
// Compactor.dll: volume analysis and defragmentation. Every call returns at once; the work
// runs on the engine's own threads, which report through the callbacks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifdef COMPACTOR_BUILD
#define COMPACTOR_API __declspec(dllexport)
#else
#define COMPACTOR_API __declspec(dllimport)
#endif

class COMPACTOR_API Compactor {
public:
    // percent: share of fragmented files among those examined; driveName: the name as it was
    // passed to Analyze (its first character is the drive letter).
    using AnalysisCallback = void (*)(uint32_t percent, const wchar_t* driveName);
    // driveName: the name as it was passed to Defragment.
    using CompletionCallback = void (*)(const wchar_t* driveName);

    Compactor(AnalysisCallback onAnalysis, CompletionCallback onCompleted);
    ~Compactor();
    Compactor(const Compactor&) = delete;
    Compactor& operator=(const Compactor&) = delete;

    // Names are a drive letter, optionally followed by ":" and "\"; anything else is refused
    // with a log line. An analysis always calls back once (0 where the volume cannot be
    // examined); a defragmentation calls back once the system's defragmenter has finished
    // successfully, and not at all when it is missing or fails.
    void Analyze(std::wstring& volume);
    void Analyze(std::vector<std::wstring>& volumes);
    void Defragment(std::wstring& volume);

    struct State;

private:
    std::shared_ptr<State> state_;
};
