// The byte contract with the "KZFileRestore" minifilter: port name, commands, notifications and
// replies. Declared once here; everything that touches these bytes goes through this header.
// Free of <windows.h> so the parsers build natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace restore {

inline constexpr wchar_t kDriverPortName[] = L"\\KZFltFileRestore";
inline constexpr wchar_t kFilterName[] = L"KZFileRestore";

// Every notification is read into a buffer of this size; no read ever goes past it.
inline constexpr std::size_t kNotificationBufferSize = 4096;

// ---- service -> driver ---------------------------------------------------------------------

enum class DriverCommandCode : std::uint32_t {
    RegisterService = 0,     // value: the service's process id
    CaptureSwitch = 1,       // value: 1 on, 0 off
    AntiMalwareProcess = 2,  // value: process id of the anti-malware service's process
};

struct DriverCommand {
    std::uint32_t Code;
    std::uint32_t Value;
    std::uint8_t Zero[12];
};
static_assert(sizeof(DriverCommand) == 20);
static_assert(offsetof(DriverCommand, Code) == 0);
static_assert(offsetof(DriverCommand, Value) == 4);
static_assert(offsetof(DriverCommand, Zero) == 8);

DriverCommand MakeDriverCommand(DriverCommandCode code, std::uint32_t value);

// ---- driver -> service ---------------------------------------------------------------------

enum class NotificationType : std::uint32_t {
    DeleteRequest = 0,
    HeldQuery = 1,
    RenameNotice = 2,
    CandidateNotice = 3,
    NotHoldableNotice = 4,
};

inline constexpr std::size_t kVolumeNameChars = 64;

// The fixed part of a notification: the filter manager's message header (first 16 bytes), then
// the body. The object's path follows at kNotificationPathOffset; it is not part of this struct.
struct DriverNotificationFixed {
    std::uint32_t ReplyLength;  // header: reply length the driver expects
    std::uint32_t Padding;
    std::uint64_t MessageId;  // header
    std::uint32_t Type;
    std::uint32_t ProcessId;
    std::int64_t Size;
    std::uint64_t Info1;
    std::uint64_t Info2;
    std::uint64_t Info3;
    std::uint64_t Info4;
    std::uint32_t IsDirectory;
    char16_t VolumeName[kVolumeNameChars];
};
static_assert(offsetof(DriverNotificationFixed, ReplyLength) == 0);
static_assert(offsetof(DriverNotificationFixed, Padding) == 4);
static_assert(offsetof(DriverNotificationFixed, MessageId) == 8);
static_assert(offsetof(DriverNotificationFixed, Type) == 16);
static_assert(offsetof(DriverNotificationFixed, ProcessId) == 20);
static_assert(offsetof(DriverNotificationFixed, Size) == 24);
static_assert(offsetof(DriverNotificationFixed, Info1) == 32);
static_assert(offsetof(DriverNotificationFixed, Info2) == 40);
static_assert(offsetof(DriverNotificationFixed, Info3) == 48);
static_assert(offsetof(DriverNotificationFixed, Info4) == 56);
static_assert(offsetof(DriverNotificationFixed, IsDirectory) == 64);
static_assert(offsetof(DriverNotificationFixed, VolumeName) == 68);
static_assert(sizeof(char16_t) == 2);

inline constexpr std::size_t kNotificationHeaderSize = 16;
inline constexpr std::size_t kNotificationPathOffset =
    offsetof(DriverNotificationFixed, VolumeName) + kVolumeNameChars * sizeof(char16_t);
static_assert(kNotificationPathOffset == 196);

// A notification as read, every field checked against the buffer. Only notifications that parse
// completely ever reach a handler.
struct DriverNotification {
    std::uint32_t ReplyLength = 0;
    std::uint64_t MessageId = 0;
    NotificationType Type = NotificationType::DeleteRequest;
    std::uint32_t ProcessId = 0;
    std::int64_t Size = 0;
    std::uint64_t Info1 = 0, Info2 = 0, Info3 = 0, Info4 = 0;
    bool IsDirectory = false;
    std::wstring VolumeName;  // NT device name of the volume, e.g. \Device\HarddiskVolume2
    // Types 0, 1, 3, 4: the object's path on the volume. Type 2: the new full name, four prefix
    // characters (\??\) then a drive-letter path.
    std::wstring Path;
    std::wstring SecondPath;  // type 2 only: the old path on the volume
};

enum class ParseStatus {
    Ok,
    TooShort,          // the buffer cannot even hold the fixed part
    UnknownType,       // type not 0..4: dropped without a reply
    BadVolumeName,     // no terminator within its 64 characters
    UnterminatedPath,  // a path runs into the end of the buffer
};

struct ParseResult {
    ParseStatus Status = ParseStatus::TooShort;
    // Filled as far as it could be read: for any status but TooShort, MessageId, ReplyLength
    // and Type are valid, so a malformed notification can still be answered.
    DriverNotification Notification;
};

// Reads a notification from a buffer of `capacity` bytes (normally kNotificationBufferSize).
ParseResult ParseNotification(const std::uint8_t* buffer, std::size_t capacity);

// ---- service -> driver replies ---------------------------------------------------------------

inline constexpr std::size_t kHoldNameChars = 42;  // "KZT" + 38-character GUID + terminator

struct NotificationReply {
    std::int32_t Status;  // header, always 0
    std::uint32_t Padding;
    std::uint64_t MessageId;  // header: the notification's message id
    std::uint32_t Verdict;
    char16_t HoldName[kHoldNameChars];
};
static_assert(offsetof(NotificationReply, Status) == 0);
static_assert(offsetof(NotificationReply, Padding) == 4);
static_assert(offsetof(NotificationReply, MessageId) == 8);
static_assert(offsetof(NotificationReply, Verdict) == 16);
static_assert(offsetof(NotificationReply, HoldName) == 20);
static_assert(sizeof(NotificationReply) == 104);

inline constexpr std::uint32_t kVerdictProceed = 1;      // type 0: let the deletion go ahead
inline constexpr std::uint32_t kVerdictHold = 0;         // type 0: rename to the hold name instead
inline constexpr std::uint32_t kVerdictIsHeldCopy = 1;   // type 1
inline constexpr std::uint32_t kVerdictNotHeldCopy = 0;  // type 1

// All zero with the notification's message id copied in.
NotificationReply MakeReply(const DriverNotification& notification);

// Writes a hold name into the reply (at most 41 characters, always terminated).
void SetHoldName(NotificationReply& reply, const std::wstring& holdName);
std::wstring HoldNameOf(const NotificationReply& reply);

// Largest reply the service ever sends; a type-1 header asking for more is capped here.
inline constexpr std::size_t kMaxReplyLength = kNotificationBufferSize;

// Bytes to send for a reply: 104, or for a HeldQuery the length the driver's header asks for
// (capped at kMaxReplyLength; bytes past the 104 meaningful ones are zero).
std::size_t ReplyLengthFor(NotificationType type, std::uint32_t headerReplyLength);

// ---- hold names ------------------------------------------------------------------------------

// "KZT{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal, 41 characters.
std::wstring FormatHoldName(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                            const std::uint8_t data4[8]);
// True for a name in exactly the form FormatHoldName writes (upper-case digits).
bool IsFormattedHoldName(const std::wstring& name);

// ---- paths -----------------------------------------------------------------------------------

// Drive-letter path of an object: the volume's DOS name, a drive letter and colon ("C:") or,
// for a volume mounted in a folder, that folder ("C:\Mounts\Data", a trailing "\" dropped),
// followed by the path on the volume, with a "\" inserted when the path lacks one.
std::wstring JoinDosPath(const std::wstring& dosName, const std::wstring& pathOnVolume);

// ---- routing ---------------------------------------------------------------------------------

// What the driver-message thread does with one notification. A context pointer keeps the
// handlers free of globals; the service passes itself.
struct NotificationHandlers {
    void* Context = nullptr;
    // Types 0, 3 and 4.
    void (*HandleDeleteNotification)(void* context, const DriverNotification& notification,
                                     NotificationType type) = nullptr;
    // Type 1.
    void (*AnswerHeldQuery)(void* context, const DriverNotification& notification) = nullptr;
    // Type 2.
    void (*HandleRenameNotice)(void* context, const DriverNotification& notification) = nullptr;
    // Sends a reply of `length` bytes (the reply, zero-padded past 104 bytes).
    void (*Reply)(void* context, const NotificationReply& reply, std::size_t length) = nullptr;
};

enum class RouteResult {
    Handled,       // passed to its handler, which replies itself
    AnsweredSafe,  // malformed or without a handler: answered with the default verdict
    Dropped,       // unknown type or unreadable header: no reply
};

// Parses the buffer and hands the notification to its handler. A notification that cannot be
// read whole (unterminated names, running past the buffer) is not handed on; it is answered
// with the verdict that changes nothing: let the deletion proceed (type 0), not a held copy
// (type 1), 0 otherwise. A type outside 0..4 gets no reply at all.
RouteResult RouteNotification(const std::uint8_t* buffer, std::size_t capacity,
                              const NotificationHandlers& handlers);

// The verdict that changes nothing, used for notifications that cannot be handled.
std::uint32_t DefaultVerdict(NotificationType type);

}  // namespace restore
