// The store's file operations on Windows. The service runs as local system and acts on held
// objects in folders their users own, so it never trusts a path it looked at earlier: each
// operation opens the object itself without following a link, checks that the open object is
// the one the path is meant to name (its final path, and its identity where known), keeps the
// folder open without delete sharing meanwhile, and renames or deletes through the handle.
// When a check fails nothing is done and a warning names the path and the reason.
#pragma once

#include "HeldFileStore.h"

#include <functional>
#include <string>

namespace restore {

class WinStoreFileOps final : public StoreFileOps {
public:
    using WarnFn = std::function<void(const std::wstring&)>;

    explicit WinStoreFileOps(WarnFn warn = {}) : warn_(std::move(warn)) {}

    std::uint32_t RenameObject(const std::wstring& from, const std::wstring& to, const FileIdentity& expected,
                               FileIdentity* moved) override;
    std::uint32_t Identify(const std::wstring& path, FileIdentity* identity, std::wstring* reason) override;
    // Opens the object by its file id (OpenFileById) and names it from that handle.
    std::wstring Locate(const FileIdentity& identity, const std::wstring& onVolumeOf) override;
    bool Exists(const std::wstring& path) override;
    void NotifyUpdated(const std::wstring& path) override;
    DeleteOutcome DeleteTree(const CleanupEntry& entry) override;
    void Warn(const std::wstring& text) override;

    // "Held object left alone: <path> (<reason>)", through the warning sink.
    void WarnLeftAlone(const std::wstring& path, const std::wstring& reason) const;

private:
    WarnFn warn_;
};

}  // namespace restore
