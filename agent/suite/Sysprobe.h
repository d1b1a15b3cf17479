// Sysprobe.dll: the suite's system-query library, as the agent calls it.
// Results come back through objects the caller default-constructs or through
// lists of shared objects the caller passes in empty; no operation reports failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32) && defined(SYSPROBE_BUILD)
#define SYSPROBE_API __declspec(dllexport)
#else
// mingw resolves imported member functions through the import library's thunks,
// and unit tests define these members themselves at the link seam.
#define SYSPROBE_API
#endif

class WmiProcessor {
public:
    std::wstring Name() const { return name_; }
    int32_t ClockSpeed() const { return clockSpeed_; }  // MHz
    uint32_t CoreCount() const { return coreCount_; }

    void SetName(std::wstring v) { name_ = std::move(v); }
    void SetClockSpeed(int32_t v) { clockSpeed_ = v; }
    void SetCoreCount(uint32_t v) { coreCount_ = v; }

private:
    std::wstring name_;
    int32_t clockSpeed_ = 0;
    uint32_t coreCount_ = 0;
};

class WmiOperatingSystem {
public:
    std::wstring Name() const { return name_; }
    std::wstring Build() const { return build_; }
    std::wstring Architecture() const { return architecture_; }
    std::wstring Version() const { return version_; }

    void SetName(std::wstring v) { name_ = std::move(v); }
    void SetBuild(std::wstring v) { build_ = std::move(v); }
    void SetArchitecture(std::wstring v) { architecture_ = std::move(v); }
    void SetVersion(std::wstring v) { version_ = std::move(v); }

private:
    std::wstring name_, build_, architecture_, version_;
};

class WmiProcess {
public:
    WmiProcess() = default;
    WmiProcess(std::wstring name, uint32_t percent, std::wstring company)
        : name_(std::move(name)), percent_(percent), company_(std::move(company))
    {
    }
    std::wstring ProcessName() const { return name_; }
    uint32_t PercentProcessorTime() const { return percent_; }
    std::wstring CompanyName() const { return company_; }

private:
    std::wstring name_;
    uint32_t percent_ = 0;
    std::wstring company_;
};

class WmiStartupCommand {
public:
    WmiStartupCommand() = default;
    WmiStartupCommand(std::wstring name, std::wstring command)
        : name_(std::move(name)), command_(std::move(command))
    {
    }
    std::wstring Name() const { return name_; }
    std::wstring Command() const { return command_; }

private:
    std::wstring name_;
    std::wstring command_;
};

class ProcessInfo {
public:
    std::wstring CompanyName() const { return company_; }
    std::wstring Description() const { return description_; }

    void SetCompanyName(std::wstring v) { company_ = std::move(v); }
    void SetDescription(std::wstring v) { description_ = std::move(v); }

private:
    std::wstring company_;
    std::wstring description_;
};

class WmiStorageVolume {
public:
    WmiStorageVolume() = default;
    // Sizes in bytes.
    WmiStorageVolume(std::wstring name, uint64_t size, uint64_t freeSpace, uint32_t percentFree)
        : name_(std::move(name)), size_(size), free_(freeSpace), percentFree_(percentFree)
    {
    }
    std::wstring VolumeName() const { return name_; }  // "C:"; name + "\" is the root
    uint64_t VolumeSize() const { return size_; }
    uint64_t FreeSpace() const { return free_; }
    uint32_t PercentFreeSpace() const { return percentFree_; }
    int32_t PercentFragmentation() const { return fragmentation_; }  // negative until set
    WmiStorageVolume& SetFragmentationPercent(int32_t percent)
    {
        fragmentation_ = percent;
        return *this;
    }

private:
    std::wstring name_;
    uint64_t size_ = 0;
    uint64_t free_ = 0;
    uint32_t percentFree_ = 0;
    int32_t fragmentation_ = -1;
};

using WmiProcessList = std::vector<std::shared_ptr<WmiProcess>>;
using WmiStartupCommandList = std::vector<std::shared_ptr<WmiStartupCommand>>;
using WmiStorageVolumeList = std::vector<std::shared_ptr<WmiStorageVolume>>;

class SYSPROBE_API WmiManager {
public:
    static WmiManager* Instance();

    // Third output: processor busy percent since the previous call (first two: user and
    // kernel share of it).
    void GetCpuUsage(uint32_t& userPercent, uint32_t& kernelPercent, uint32_t& totalPercent);
    // Physical memory in KiB.
    void GetAvailableMemory(uint32_t& available);
    void GetVisibleMemory(uint32_t& visible);

    void GetProcessorInfo(WmiProcessor& processor);
    void GetComputerMakeAndModel(std::wstring& make, std::wstring& model);
    void GetOsInformation(WmiOperatingSystem& os);
    void GetProcessList(WmiProcessList& processes);
    void GetStartupApplicationList(WmiStartupCommandList& commands);
    void GetProcessFileInfo(const std::wstring& path, ProcessInfo& info);
    void GetVolumeInfo(WmiStorageVolumeList& volumes);

private:
    WmiManager() = default;
};
