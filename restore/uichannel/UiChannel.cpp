#include "UiChannel.h"

#include <cstring>
#include <vector>

namespace restore {

namespace {

std::uint32_t GetU32(const std::uint8_t* buffer, std::size_t offset)
{
    std::uint8_t b[4];
    std::memcpy(b, buffer + offset, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void PutU32(std::uint8_t* buffer, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void PutU64(std::uint8_t* buffer, std::size_t offset, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Writes the text and its terminator as UTF-16LE; returns the bytes written.
std::size_t PutWide(std::uint8_t* at, const std::wstring& text)
{
    std::size_t n = 0;
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint16_t>(c);
        at[n++] = static_cast<std::uint8_t>(unit);
        at[n++] = static_cast<std::uint8_t>(unit >> 8);
    }
    at[n++] = 0;
    at[n++] = 0;
    return n;
}

std::size_t WriteEntry(std::uint8_t* at, const HeldFileRecord& r)
{
    // Only the first 8 bytes of each 16-byte slot are written.
    PutU64(at, offsetof(ListingEntryFixed, Size), static_cast<std::uint64_t>(r.Size));
    PutU64(at, offsetof(ListingEntryFixed, Info1), r.Info1);
    PutU64(at, offsetof(ListingEntryFixed, Info2), r.Info2);
    PutU64(at, offsetof(ListingEntryFixed, Info3), r.Info3);
    PutU64(at, offsetof(ListingEntryFixed, Info4), r.Info4);
    std::size_t n = kEntryFormerPathOffset;
    n += PutWide(at + n, r.FormerPath);
    n += PutWide(at + n, r.HeldPath);
    n += PutWide(at + n, r.VolumeName);
    return n;
}

template <typename Action>
void ForEachItem(UiCommandContext& ctx, const std::uint8_t* buffer, Action action)
{
    const std::uint32_t count = GetU32(buffer, kPageCountOffset);
    std::size_t offset = kPagePayloadOffset;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto item = ReadPageItem(buffer, &offset);
        if (!item) {
            // Unterminated within the page: the command ends here.
            return;
        }
        {
            StoreLockGuard guard(ctx.HeldFileLock);
            const auto found = ctx.Table.find(item->Key);
            if (found != ctx.Table.end()) {
                action(found);
            }
        }
        ctx.Peer.SignalItemDone();
    }
}

}  // namespace

std::size_t ListingEntrySize(const HeldFileRecord& record)
{
    return kEntryBaseSize +
           2 * (record.FormerPath.size() + record.HeldPath.size() + record.VolumeName.size());
}

std::optional<PageItem> ReadPageItem(const std::uint8_t* page, std::size_t* offset)
{
    PageItem item;
    std::size_t at = *offset;
    if (!ReadPageText(page, kSharedPageSize, &at, &item.HeldPath) ||
        !ReadPageText(page, kSharedPageSize, &at, &item.VolumeName)) {
        return std::nullopt;
    }
    *offset = at;
    item.Key = item.VolumeName + (item.HeldPath.size() > 2 ? item.HeldPath.substr(2) : std::wstring());
    return item;
}

void ListHeld(UiCommandContext& ctx, std::uint8_t* buffer)
{
    // The entries are taken under the lock and published without it: waiting up to a second
    // for each acknowledgement under the lock would stall the driver's answers, the
    // maintenance and every other command for as long as the page's reader likes.
    std::vector<HeldFileRecord> listed;
    bool tableEmpty = false;
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        tableEmpty = ctx.Table.empty();
        for (const auto& [key, record] : ctx.Table) {
            if (record.State == RecordState::Held) {
                listed.push_back(record);
            }
        }
    }
    PutU32(buffer, kPageFinalOffset, 0);
    if (tableEmpty) {
        PutU32(buffer, kPageCountOffset, 0);
        PutU32(buffer, kPageFinalOffset, 1);
        ctx.Peer.PublishPage(buffer);
        return;
    }

    std::size_t pos = kPagePayloadOffset;
    std::uint32_t count = 0;
    bool stoppedByUi = false;
    for (std::size_t i = 0; i < listed.size();) {
        if (!ctx.Peer.UiPresent()) {
            stoppedByUi = true;
            break;
        }
        const HeldFileRecord& record = listed[i];
        const std::size_t size = ListingEntrySize(record);
        if (1 + size >= kListingLimit) {
            // Would not fit even on an empty page; flushing for it would loop forever.
            ++i;
            continue;
        }
        const std::size_t used = pos - kPagePayloadOffset;
        if (used + 1 + size < kListingLimit) {
            pos += WriteEntry(buffer + pos, record);
            ++count;
            ++i;
            continue;
        }
        // Page full: send it and take the same record again on a fresh page.
        PutU32(buffer, kPageCountOffset, count);
        PutU32(buffer, kPageFinalOffset, 0);
        buffer[kPageTailZeroOffset] = 0;
        buffer[kPageTailZeroOffset + 1] = 0;
        ctx.Peer.PublishPage(buffer);
        pos = kPagePayloadOffset;
        count = 0;
    }
    if (!stoppedByUi && listed.empty() && !ctx.Peer.UiPresent()) {
        // Records, none of them Held, and the UI gone: the walk would have stopped at the first.
        stoppedByUi = true;
    }

    if (count > 0) {
        PutU32(buffer, kPageCountOffset, count);
        PutU32(buffer, kPageFinalOffset, 1);
        ctx.Peer.PublishPage(buffer);
    } else if (!stoppedByUi) {
        // Reached the end with nothing waiting: the UI still needs its final page. After a
        // full page the record taken again always fits, so this is the nothing-listed case.
        PutU32(buffer, kPageCountOffset, 0);
        PutU32(buffer, kPageFinalOffset, 1);
        ctx.Peer.PublishPage(buffer);
    }
}

void ReleaseSelected(UiCommandContext& ctx, std::uint8_t* buffer)
{
    ForEachItem(ctx, buffer, [&](HeldFileTable::iterator found) {
        if (found->second.State == RecordState::Held) {
            ReleaseRecord(ctx.Table, ctx.Cleanup, found->second, ReleaseCaller::UiSelected, ctx.Files);
        }
    });
}

void RestoreSelected(UiCommandContext& ctx, std::uint8_t* buffer)
{
    ForEachItem(ctx, buffer, [&](HeldFileTable::iterator found) {
        if (RestoreRecord(found->second, ctx.Files)) {
            ctx.Table.erase(found);
        }
    });
}

void HoldTimeSetting(UiCommandContext& ctx, std::uint8_t* buffer)
{
    switch (GetU32(buffer, kHoldOperationOffset)) {
        case static_cast<std::uint32_t>(HoldOperation::Set):
            ctx.HoldMinutes.store(ClampHoldMinutes(GetU32(buffer, kHoldMinutesOffset)));
            ctx.Peer.SignalItemDone();
            break;
        case static_cast<std::uint32_t>(HoldOperation::Get):
            PutU32(buffer, kHoldMinutesOffset, ctx.HoldMinutes.load());
            ctx.Peer.PublishPage(buffer);
            break;
        default:
            break;
    }
}

void ReleaseAllAndStop(UiCommandContext& ctx)
{
    {
        StoreLockGuard guard(ctx.HeldFileLock);
        if (ctx.Table.empty()) {
            return;
        }
        // Re-keyed copies inserted during the walk are Released and passed over.
        for (auto& [key, record] : ctx.Table) {
            if (record.State == RecordState::Held) {
                ReleaseRecord(ctx.Table, ctx.Cleanup, record, ReleaseCaller::ReleaseAll, ctx.Files);
            }
        }
    }
    // Outside the lock: the stop also closes the driver port, which waits for any reply being
    // sent on it; no lock of the store is held across that wait.
    ctx.Peer.RequestStop();
}

void RunUiCommand(UiCommandContext& ctx, std::uint8_t* buffer)
{
    switch (GetU32(buffer, kPageCommandOffset)) {
        case static_cast<std::uint32_t>(UiCommand::ListHeld):
            ListHeld(ctx, buffer);
            break;
        case static_cast<std::uint32_t>(UiCommand::ReleaseSelected):
            ReleaseSelected(ctx, buffer);
            break;
        case static_cast<std::uint32_t>(UiCommand::RestoreSelected):
            RestoreSelected(ctx, buffer);
            break;
        case static_cast<std::uint32_t>(UiCommand::HoldTimeSetting):
            HoldTimeSetting(ctx, buffer);
            break;
        case static_cast<std::uint32_t>(UiCommand::ReleaseAllAndStop):
            ReleaseAllAndStop(ctx);
            break;
        default:
            // 4 does nothing; anything above 5 is ignored.
            break;
    }
}

}  // namespace restore
