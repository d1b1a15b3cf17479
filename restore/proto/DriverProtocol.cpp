/*
 * Turns the raw bytes of a driver message into a checked notification, picks the handler for it,
 * and builds the replies, hold names and paths that go with it. RouteNotification is the way in:
 * it parses the buffer, calls one handler through the table it was given, and builds a default
 * reply itself when parsing fails or no handler is set. Parsing copies the fixed fields first and
 * reads the strings last, so a message with a broken string still has its id and type. The
 * functions share no state, so their results depend only on their arguments.
 */
#include "DriverProtocol.h"

#include <algorithm>
#include <cstring>

namespace restore {

namespace {

std::uint16_t ReadChar(const std::uint8_t* p)
{
    // Low byte first: bytes 41 00 give 0x0041. Reading byte by byte also works at an odd address.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reads a terminated UTF-16 string starting at `offset`, never past `end` (a byte offset into
// the buffer). Fails when no terminator is found before `end`; `next` receives the offset after
// the terminator.
bool ReadWideString(const std::uint8_t* buffer, std::size_t offset, std::size_t end, std::wstring& out,
                    std::size_t& next)
{
    out.clear();
    // The test is on at + 2, so a single byte left before `end` is not read. On failure `next`
    // keeps its old value and `out` holds what was read so far.
    for (std::size_t at = offset; at + 2 <= end; at += 2) {
        std::uint16_t c = ReadChar(buffer + at);
        if (c == 0) {
            next = at + 2;
            return true;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return false;
}

wchar_t HexDigit(unsigned v)
{
    return static_cast<wchar_t>(v < 10 ? L'0' + v : L'A' + (v - 10));
}

void AppendHex(std::wstring& out, std::uint64_t value, int digits)
{
    // Highest digit first, padded with zeros: 0x1A with 4 digits gives "001A". Bits above the
    // requested digits are dropped.
    for (int i = digits - 1; i >= 0; --i) {
        out.push_back(HexDigit(static_cast<unsigned>((value >> (i * 4)) & 0xF)));
    }
}

}  // namespace

DriverCommand MakeDriverCommand(DriverCommandCode code, std::uint32_t value)
{
    DriverCommand command{};
    command.Code = static_cast<std::uint32_t>(code);
    command.Value = value;
    return command;
}

ParseResult ParseNotification(const std::uint8_t* buffer, std::size_t capacity)
{
    ParseResult result;
    if (buffer == nullptr || capacity < kNotificationPathOffset) {
        result.Status = ParseStatus::TooShort;
        return result;
    }
    DriverNotificationFixed fixed;
    // Copies only the 68 bytes before VolumeName; that array in `fixed` stays unset and must not
    // be read. memcpy also spares the buffer any alignment requirement.
    std::memcpy(&fixed, buffer, offsetof(DriverNotificationFixed, VolumeName));
    DriverNotification& n = result.Notification;
    n.ReplyLength = fixed.ReplyLength;
    n.MessageId = fixed.MessageId;
    n.Type = static_cast<NotificationType>(fixed.Type);
    n.ProcessId = fixed.ProcessId;
    n.Size = fixed.Size;
    n.Info1 = fixed.Info1;
    n.Info2 = fixed.Info2;
    n.Info3 = fixed.Info3;
    n.Info4 = fixed.Info4;
    n.IsDirectory = fixed.IsDirectory != 0;
    // Comes after the fields are filled, so n.Type can hold a value outside the enum until this
    // test has passed.
    if (fixed.Type > static_cast<std::uint32_t>(NotificationType::NotHoldableNotice)) {
        result.Status = ParseStatus::UnknownType;
        return result;
    }
    std::size_t next = 0;
    // The bound is the start of the path, so a name has at most 63 characters plus its terminator
    // and can't run on into the path.
    if (!ReadWideString(buffer, offsetof(DriverNotificationFixed, VolumeName), kNotificationPathOffset,
                        n.VolumeName, next)) {
        result.Status = ParseStatus::BadVolumeName;
        return result;
    }
    if (!ReadWideString(buffer, kNotificationPathOffset, capacity, n.Path, next)) {
        result.Status = ParseStatus::UnterminatedPath;
        return result;
    }
    // The old path starts right after the new path's terminator. `next` can be both input and
    // output here because the offset is passed by value.
    if (n.Type == NotificationType::RenameNotice &&
        !ReadWideString(buffer, next, capacity, n.SecondPath, next)) {
        result.Status = ParseStatus::UnterminatedPath;
        return result;
    }
    result.Status = ParseStatus::Ok;
    return result;
}

NotificationReply MakeReply(const DriverNotification& notification)
{
    NotificationReply reply{};
    reply.MessageId = notification.MessageId;
    return reply;
}

void SetHoldName(NotificationReply& reply, const std::wstring& holdName)
{
    // One place stays free for the terminator. The second loop zeroes the whole remainder, so a
    // shorter name leaves nothing of a longer one set before.
    std::size_t n = std::min(holdName.size(), kHoldNameChars - 1);
    for (std::size_t i = 0; i < n; ++i) {
        reply.HoldName[i] = static_cast<char16_t>(holdName[i]);
    }
    for (std::size_t i = n; i < kHoldNameChars; ++i) {
        reply.HoldName[i] = 0;
    }
}

std::wstring HoldNameOf(const NotificationReply& reply)
{
    std::wstring name;
    for (std::size_t i = 0; i < kHoldNameChars && reply.HoldName[i] != 0; ++i) {
        name.push_back(static_cast<wchar_t>(reply.HoldName[i]));
    }
    return name;
}

std::size_t ReplyLengthFor(NotificationType type, std::uint32_t headerReplyLength)
{
    // The result can also be below 104: a header asking for 20 gives 20, one asking for 5000 gives
    // 4096.
    if (type == NotificationType::HeldQuery) {
        return std::min<std::size_t>(headerReplyLength, kMaxReplyLength);
    }
    return sizeof(NotificationReply);
}

std::wstring FormatHoldName(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                            const std::uint8_t data4[8])
{
    std::wstring name = L"KZT{";
    AppendHex(name, data1, 8);
    name.push_back(L'-');
    AppendHex(name, data2, 4);
    name.push_back(L'-');
    AppendHex(name, data3, 4);
    name.push_back(L'-');
    // The first two bytes of data4 form the fourth group, the other six the last group of 12
    // digits.
    AppendHex(name, data4[0], 2);
    AppendHex(name, data4[1], 2);
    name.push_back(L'-');
    for (int i = 2; i < 8; ++i) {
        AppendHex(name, data4[i], 2);
    }
    name.push_back(L'}');
    return name;
}

bool IsFormattedHoldName(const std::wstring& name)
{
    static const wchar_t kPattern[] = L"KZT{HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH}";
    constexpr std::size_t kLength = sizeof(kPattern) / sizeof(kPattern[0]) - 1;
    static_assert(kLength == 41);
    if (name.size() != kLength) {
        return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        wchar_t c = name[i];
        // H marks a digit position; every other pattern character must match exactly.
        if (kPattern[i] == L'H') {
            if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) {
                return false;
            }
        } else if (c != kPattern[i]) {
            return false;
        }
    }
    return true;
}

std::wstring JoinDosPath(const std::wstring& dosName, const std::wstring& pathOnVolume)
{
    // "C:" for a volume with a drive letter; the whole folder ("C:\\Mounts\\Data") for a volume
    // mounted in a folder, whose objects are reached through it.
    std::wstring result = dosName;
    // "C:\" becomes "C:". The size test stops the trimming at two characters.
    while (result.size() > 2 && result.back() == L'\\') {
        result.pop_back();
    }
    if (pathOnVolume.empty() || pathOnVolume[0] != L'\\') {
        result.push_back(L'\\');
    }
    result += pathOnVolume;
    return result;
}

std::uint32_t DefaultVerdict(NotificationType type)
{
    // Zero would mean kVerdictHold for a delete request, so that type needs an explicit proceed.
    return type == NotificationType::DeleteRequest ? kVerdictProceed : 0;
}

RouteResult RouteNotification(const std::uint8_t* buffer, std::size_t capacity,
                              const NotificationHandlers& handlers)
{
    ParseResult parsed = ParseNotification(buffer, capacity);
    // Without a readable header there is no message id to answer.
    if (parsed.Status == ParseStatus::TooShort || parsed.Status == ParseStatus::UnknownType) {
        return RouteResult::Dropped;
    }
    const DriverNotification& n = parsed.Notification;
    if (parsed.Status == ParseStatus::Ok) {
        switch (n.Type) {
            case NotificationType::DeleteRequest:
            case NotificationType::CandidateNotice:
            case NotificationType::NotHoldableNotice:
                if (handlers.HandleDeleteNotification != nullptr) {
                    handlers.HandleDeleteNotification(handlers.Context, n, n.Type);
                    return RouteResult::Handled;
                }
                // With no handler set, control leaves the switch and reaches the default reply
                // below, as it does for a failed parse.
                break;
            case NotificationType::HeldQuery:
                if (handlers.AnswerHeldQuery != nullptr) {
                    handlers.AnswerHeldQuery(handlers.Context, n);
                    return RouteResult::Handled;
                }
                break;
            case NotificationType::RenameNotice:
                if (handlers.HandleRenameNotice != nullptr) {
                    handlers.HandleRenameNotice(handlers.Context, n);
                    return RouteResult::Handled;
                }
                break;
        }
    }
    NotificationReply reply = MakeReply(n);
    reply.Verdict = DefaultVerdict(n.Type);
    if (handlers.Reply != nullptr) {
        // The length can exceed the reply struct: a HeldQuery asking for 300 passes 300 with a
        // 104-byte reply, so the callback must supply the remaining zeros itself.
        handlers.Reply(handlers.Context, reply, ReplyLengthFor(n.Type, n.ReplyLength));
    }
    return RouteResult::AnsweredSafe;
}

}  // namespace restore
