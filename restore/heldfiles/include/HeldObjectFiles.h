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
    using Warn = std::function<void(const std::wstring&)>;

    explicit WinStoreFileOps(Warn warn = {}) : warn_(std::move(warn)) {}

    std::uint32_t Rename(const std::wstring& from, const std::wstring& to, FileIdentity* moved) override;
    bool Exists(const std::wstring& path) override;
    void NotifyUpdated(const std::wstring& path) override;
    DeleteOutcome DeleteTree(const CleanupEntry& entry) override;

    // "Held object left alone: <path> (<reason>)", through the warning sink.
    void WarnLeftAlone(const std::wstring& path, const std::wstring& reason) const;

private:
    Warn warn_;
};

}  // namespace restore
