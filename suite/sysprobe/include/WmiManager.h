#pragma once
// Sysprobe.dll: system queries. The agent fetches WmiManager::Instance() for every call and never
// null-checks it. Results come back in caller-constructed objects and caller-provided empty lists;
// an operation that cannot answer leaves numbers at 0 and texts and lists empty (nothing reports
// failure). The result types are plain values shared by agent and library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifdef SYSPROBE_BUILD
#define SYSPROBE_API __declspec(dllexport)
#else
#define SYSPROBE_API __declspec(dllimport)
#endif

class WmiProcessor {
public:
    std::wstring Name() const { return name_; }
    std::int32_t ClockSpeed() const { return clockSpeed_; }
    std::uint32_t CoreCount() const { return coreCount_; }

    void SetName(std::wstring name) { name_ = std::move(name); }
    void SetClockSpeed(std::int32_t value) { clockSpeed_ = value; }
    void SetCoreCount(std::uint32_t value) { coreCount_ = value; }

private:
    std::wstring name_;
    std::int32_t clockSpeed_ = 0;
    std::uint32_t coreCount_ = 0;
};

class WmiOperatingSystem {
public:
    std::wstring Name() const { return name_; }
    std::wstring Build() const { return build_; }
    std::wstring Architecture() const { return architecture_; }
    std::wstring Version() const { return version_; }

    void SetName(std::wstring value) { name_ = std::move(value); }
    void SetBuild(std::wstring value) { build_ = std::move(value); }
    void SetArchitecture(std::wstring value) { architecture_ = std::move(value); }
    void SetVersion(std::wstring value) { version_ = std::move(value); }

private:
    std::wstring name_, build_, architecture_, version_;
};

class WmiProcess {
public:
    std::wstring ProcessName() const { return processName_; }
    // Percent of one processor's time.
    std::uint32_t PercentProcessorTime() const { return percentProcessorTime_; }
    std::wstring CompanyName() const { return companyName_; }

    void SetProcessName(std::wstring value) { processName_ = std::move(value); }
    void SetPercentProcessorTime(std::uint32_t value) { percentProcessorTime_ = value; }
    void SetCompanyName(std::wstring value) { companyName_ = std::move(value); }

private:
    std::wstring processName_;
    std::uint32_t percentProcessorTime_ = 0;
    std::wstring companyName_;
};

class WmiStartupCommand {
public:
    // Without ".exe"; the agent appends it.
    std::wstring Name() const { return name_; }
    // The registered command line.
    std::wstring Command() const { return command_; }

    void SetName(std::wstring value) { name_ = std::move(value); }
    void SetCommand(std::wstring value) { command_ = std::move(value); }

private:
    std::wstring name_, command_;
};

class ProcessInfo {
public:
    std::wstring CompanyName() const { return companyName_; }
    std::wstring Description() const { return description_; }

    void SetCompanyName(std::wstring value) { companyName_ = std::move(value); }
    void SetDescription(std::wstring value) { description_ = std::move(value); }

private:
    std::wstring companyName_, description_;
};

class WmiStorageVolume {
public:
    // First character is the drive letter; name + "\" is the volume root.
    std::wstring VolumeName() const { return volumeName_; }
    std::uint64_t VolumeSize() const { return volumeSize_; }
    std::uint64_t FreeSpace() const { return freeSpace_; }
    std::uint32_t PercentFreeSpace() const { return percentFreeSpace_; }
    // Negative until set.
    std::int32_t PercentFragmentation() const { return percentFragmentation_; }

    WmiStorageVolume& SetFragmentationPercent(std::int32_t value)
    {
        percentFragmentation_ = value;
        return *this;
    }

    void SetVolumeName(std::wstring value) { volumeName_ = std::move(value); }
    void SetVolumeSize(std::uint64_t value) { volumeSize_ = value; }
    void SetFreeSpace(std::uint64_t value) { freeSpace_ = value; }
    void SetPercentFreeSpace(std::uint32_t value) { percentFreeSpace_ = value; }

private:
    std::wstring volumeName_;
    std::uint64_t volumeSize_ = 0;
    std::uint64_t freeSpace_ = 0;
    std::uint32_t percentFreeSpace_ = 0;
    std::int32_t percentFragmentation_ = -1;
};

class SYSPROBE_API WmiManager {
public:
    static WmiManager* Instance();

    // usage = current processor usage in percent; the first two outputs are not used by the agent.
    // "Current" is the last completed window of the library's sampler (one second). Until the
    // first window has completed, the share since the system started.
    void GetCpuUsage(std::uint32_t& first, std::uint32_t& second, std::uint32_t& usage);
    // Available and total visible physical memory, both in the same unit.
    void GetAvailableMemory(std::uint32_t& available);
    void GetVisibleMemory(std::uint32_t& visible);
    void GetProcessorInfo(WmiProcessor& processor);
    void GetComputerMakeAndModel(std::wstring& manufacturer, std::wstring& model);
    void GetOsInformation(WmiOperatingSystem& os);
    // May include entries named "_Total" and "Idle". The processes and their shares of the last
    // completed window of the sampler; a process not yet followed over a whole window reports its
    // share since it started. Returns at once.
    void GetProcessList(std::vector<std::shared_ptr<WmiProcess>>& processes);
    void GetStartupApplicationList(std::vector<std::shared_ptr<WmiStartupCommand>>& commands);
    void GetProcessFileInfo(const std::wstring& filePath, ProcessInfo& info);
    void GetVolumeInfo(std::vector<std::shared_ptr<WmiStorageVolume>>& volumes);

private:
    WmiManager() = default;
};
