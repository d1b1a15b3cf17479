#include "HeldFileStore.h"
#include "StoreSimd.h"
#include "win/NoCase.h"

namespace restore {

namespace {

// volume + path without its first two characters, built in one allocation.
std::wstring VolumeAndTail(const std::wstring& volume, const std::wstring& path)
{
    std::wstring key;
    const std::size_t tail = path.size() > 2 ? path.size() - 2 : 0;
    key.reserve(volume.size() + tail);
    key.append(volume);
    if (tail != 0) {
        key.append(path, 2, tail);
    }
    return key;
}

std::wstring VolumeAndTail(const HeldText& volume, const HeldText& path)
{
    const std::size_t tail = path.size() > 2 ? path.size() - 2 : 0;
    std::wstring key(volume.size() + tail, L'\0');
    volume.CopyTo(&key[0]);
    path.substr(2).CopyTo(&key[0] + volume.size());
    return key;
}

bool IsDriveLetter(std::uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <typename Char>
std::uint32_t Unit(Char c)
{
    if constexpr (sizeof(Char) == 1) {
        return static_cast<unsigned char>(c);
    } else {
        return static_cast<std::uint32_t>(c);
    }
}

// Characters Windows never allows in a path (the colon only after the drive letter). A
// wildcard would also widen what the shell deletes.
template <typename Char>
bool HasInvalidPathCharacter(std::basic_string_view<Char> path)
{
    // Loading the database checks every path of every record, so this is a table look-up.
    struct Table {
        bool Invalid[128] = {};
        constexpr Table()
        {
            for (int c = 0; c < 0x20; ++c) {
                Invalid[c] = true;
            }
            for (const char c : {'*', '?', '"', '<', '>', '|', '/', ':'}) {
                Invalid[static_cast<unsigned char>(c)] = true;
            }
        }
    };
    static constexpr Table kTable;
    const std::size_t n = path.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = Unit(path[i]);
        if (c < 128 && kTable.Invalid[c] && !(c == ':' && i == 1)) {
            return true;
        }
    }
    return false;
}

// The same test over one-byte characters, sixteen at a time. With `pathCharacters` false only
// control characters count (volume names).
KZ_STORE_SSE2_FN bool HasInvalidByte(std::string_view text, bool pathCharacters)
{
#if KZ_STORE_SSE2
    const std::size_t n = text.size();
    const __m128i k1F = _mm_set1_epi8(0x1F);
    for (std::size_t i = 0; i < n; i += 16) {
        __m128i v;
        std::size_t at = i;
        if (n - i >= 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        } else if (n >= 16) {
            // The last step overlaps the one before; looking at bytes twice changes nothing.
            at = n - 16;
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        } else {
            // A short text, padded with spaces, which pass.
            alignas(16) char last[16];
            for (std::size_t k = 0; k < 16; ++k) {
                last[k] = k < n ? text[k] : ' ';
            }
            v = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
        }
        __m128i bad = _mm_cmpeq_epi8(_mm_min_epu8(v, k1F), v);  // v <= 0x1F
        unsigned colon = 0;
        if (pathCharacters) {
            for (const char c : {'*', '?', '"', '<', '>', '|', '/'}) {
                bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
            }
            colon = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
            if (at <= 1) {
                colon &= ~(1u << (1 - at));  // the drive letter's colon
            }
        }
        if ((static_cast<unsigned>(_mm_movemask_epi8(bad)) | colon) != 0) {
            return true;
        }
    }
    return false;
#else
    if (pathCharacters) {
        return HasInvalidPathCharacter(text);
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return true;
        }
    }
    return false;
#endif
}

// The hold name "KZT{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the whole rest of `text` from `at`.
// Loading checks the name of every record, so each character is a table look-up, without branches.
template <typename Char>
KZ_STORE_SSE2_FN bool IsHoldNameAt(std::basic_string_view<Char> text, std::size_t at)
{
    if (text.size() < at || text.size() - at != kHoldNameLength) {
        return false;
    }
    // Each character's kind: 1 a hexadecimal digit, 2 a hyphen, 3..6 the letters of "KZT{" and "}".
    struct Kinds {
        std::uint8_t Of[256] = {};
        std::uint8_t Expected[kHoldNameLength] = {};
        char Fixed[kHoldNameLength] = {};  // the fixed character of each position, 0 at digits
        // The same for the three steps of sixteen (from 0, 16 and 25): all ones where a digit
        // belongs, and the fixed characters.
        alignas(16) char HexAt[3][16] = {};
        alignas(16) char FixedAt[3][16] = {};
        constexpr Kinds()
        {
            for (int c = '0'; c <= '9'; ++c) {
                Of[c] = 1;
            }
            for (int c = 0; c < 6; ++c) {
                Of['A' + c] = 1;
                Of['a' + c] = 1;
            }
            Of[static_cast<unsigned char>('-')] = 2;
            Of[static_cast<unsigned char>('K')] = 3;
            Of[static_cast<unsigned char>('Z')] = 4;
            Of[static_cast<unsigned char>('T')] = 5;
            Of[static_cast<unsigned char>('{')] = 6;
            Of[static_cast<unsigned char>('}')] = 7;
            Expected[0] = 3;
            Expected[1] = 4;
            Expected[2] = 5;
            Expected[3] = 6;
            for (std::size_t i = 4; i < kHoldNameLength - 1; ++i) {
                const std::size_t g = i - 4;
                Expected[i] = (g == 8 || g == 13 || g == 18 || g == 23) ? 2 : 1;
            }
            Expected[kHoldNameLength - 1] = 7;
            const char fixed[] = "KZT{";
            for (std::size_t i = 0; i < kHoldNameLength; ++i) {
                Fixed[i] = i < 4 ? fixed[i] : (Expected[i] == 2 ? '-' : (Expected[i] == 7 ? '}' : 0));
            }
            const std::size_t starts[3] = {0, 16, kHoldNameLength - 16};
            for (std::size_t w = 0; w < 3; ++w) {
                for (std::size_t k = 0; k < 16; ++k) {
                    HexAt[w][k] = Expected[starts[w] + k] == 1 ? static_cast<char>(0xFF) : 0;
                    FixedAt[w][k] = Fixed[starts[w] + k];
                }
            }
        }
    };
    static constexpr Kinds kKinds;
#if KZ_STORE_SSE2
    if constexpr (sizeof(Char) == 1) {
        // Three steps of sixteen (the last overlapping): each position either holds the expected
        // fixed character or is a hexadecimal digit where one is expected.
        const char* const p = text.data() + at;
        const __m128i k09 = _mm_set1_epi8(9);
        const __m128i k05 = _mm_set1_epi8(5);
        const __m128i k0 = _mm_set1_epi8('0');
        const __m128i kA = _mm_set1_epi8('a');
        const __m128i k20 = _mm_set1_epi8(0x20);
        unsigned all = 0xFFFFu;
        const std::size_t starts[3] = {0, 16, kHoldNameLength - 16};
        for (std::size_t w = 0; w < 3; ++w) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + starts[w]));
            const __m128i digit = _mm_sub_epi8(v, k0);
            const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, k20), kA);
            const __m128i isHex = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, k09), digit),
                                               _mm_cmpeq_epi8(_mm_min_epu8(letter, k05), letter));
            const __m128i hexPositions = _mm_load_si128(reinterpret_cast<const __m128i*>(kKinds.HexAt[w]));
            const __m128i fixed = _mm_load_si128(reinterpret_cast<const __m128i*>(kKinds.FixedAt[w]));
            const __m128i ok = _mm_or_si128(_mm_and_si128(isHex, hexPositions),
                                            _mm_andnot_si128(hexPositions, _mm_cmpeq_epi8(v, fixed)));
            all &= static_cast<unsigned>(_mm_movemask_epi8(ok));
        }
        return all == 0xFFFFu;
    }
#endif
    unsigned bad = 0;
    for (std::size_t i = 0; i < kHoldNameLength; ++i) {
        const std::uint32_t c = Unit(text[at + i]);
        // Characters above 0xFF map to kind 0, which no position expects.
        bad |=
            static_cast<unsigned>(kKinds.Of[c & 0xFF] ^ kKinds.Expected[i]) | static_cast<unsigned>(c > 0xFF);
    }
    return bad == 0;
}

template <typename Char>
bool HasShape(std::basic_string_view<Char> former, std::basic_string_view<Char> held,
              std::basic_string_view<Char> volume)
{
    // "X:\" and at least one character of a name after it.
    if (former.size() < 4 || !IsDriveLetter(Unit(former[0])) || Unit(former[1]) != ':' ||
        Unit(former[2]) != '\\') {
        return false;
    }
    if (Unit(former.back()) == '\\') {
        return false;
    }
    if constexpr (sizeof(Char) == 1) {
        // The held path needs no scan of its own: the checks below make it the former path's
        // directory (scanned here) followed by a hold name, whose characters are all valid.
        if (HasInvalidByte(former, true) || HasInvalidByte(volume, false)) {
            return false;
        }
    } else {
        if (HasInvalidPathCharacter(former) || HasInvalidPathCharacter(held)) {
            return false;
        }
        for (const Char c : volume) {
            if (Unit(c) < 0x20) {
                return false;
            }
        }
    }
    // Length of the directory with its "\"; the check above guarantees a "\" exists.
    const std::size_t dir = former.rfind(Char('\\')) + 1;
    if (held.size() != dir + kHoldNameLength) {
        return false;
    }
    if constexpr (sizeof(Char) == 1) {
        if (FirstDifference(held.data(), former.data(), dir) != dir) {
            return false;
        }
    } else if (held.compare(0, dir, former.substr(0, dir)) != 0) {
        return false;
    }
    return IsHoldNameAt(held, dir);
}

}  // namespace

std::wstring HeldKey(const HeldFileRecord& record)
{
    return VolumeAndTail(record.VolumeName, record.HeldPath);
}

std::wstring CandidateKey(const std::wstring& volume, const std::wstring& path)
{
    if (!path.empty() && path[0] == L'\\') {
        return volume + path;
    }
    return volume + L"\\" + path;
}

std::wstring CandidateKeyFromDosPath(const std::wstring& volume, const std::wstring& dosPath)
{
    return VolumeAndTail(volume, dosPath);
}

std::wstring LastComponent(const std::wstring& path)
{
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring DirectoryPart(const std::wstring& path)
{
    const auto slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool IsHoldName(const std::wstring& name)
{
    return IsHoldNameAt(std::wstring_view(name), 0);
}

std::wstring ReleaseName(const HeldFileRecord& record)
{
    return record.FormerPath + L"_" + LastComponent(record.HeldPath);
}

bool HasHeldPathShape(const HeldFileRecord& record)
{
    if (record.FormerPath.IsNarrow() && record.HeldPath.IsNarrow() && record.VolumeName.IsNarrow()) {
        return HasShape(record.FormerPath.Narrow(), record.HeldPath.Narrow(), record.VolumeName.Narrow());
    }
    const std::wstring former = record.FormerPath.str();
    const std::wstring held = record.HeldPath.str();
    const std::wstring volume = record.VolumeName.str();
    return HasShape(std::wstring_view(former), std::wstring_view(held), std::wstring_view(volume));
}

void ReKeyCopy(HeldFileTable& table, const HeldFileRecord& record, const std::wstring& newFormerPath)
{
    HeldFileRecord copy = record;
    copy.FormerPath = newFormerPath;
    table.emplace(VolumeAndTail(record.VolumeName.str(), newFormerPath), std::move(copy));
}

namespace {

// A rename meets a name taken meanwhile at most this often before it gives up.
constexpr int kFreeNameAttempts = 8;

bool BeginsWithText(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Without one trailing "\" (a drive root "C:\" becomes "C:").
std::wstring_view WithoutTrailingSlash(std::wstring_view path)
{
    if (!path.empty() && path.back() == L'\\') {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

bool IsSameObjectPath(std::wstring_view expected, std::wstring_view finalPath)
{
    std::wstring unc;
    if (BeginsWithText(finalPath, L"\\\\?\\UNC\\")) {
        unc = L"\\\\" + std::wstring(finalPath.substr(8));
        finalPath = unc;
    } else if (BeginsWithText(finalPath, L"\\\\?\\")) {
        finalPath.remove_prefix(4);
    }
    expected = WithoutTrailingSlash(expected);
    finalPath = WithoutTrailingSlash(finalPath);
    return !expected.empty() && kzwin::EqualsNoCase(expected, finalPath);
}

bool IsInSameFolder(const std::wstring& from, const std::wstring& to)
{
    const std::wstring dir = DirectoryPart(from);
    return !dir.empty() && from.size() > dir.size() && to.size() > dir.size() && DirectoryPart(to) == dir;
}

std::uint32_t RenameToFreeName(StoreFileOps& fs, const std::wstring& from, std::wstring& to,
                               FileIdentity* moved, const FileIdentity& expected)
{
    std::uint32_t error = fs.RenameObject(from, to, expected, moved);
    for (int attempt = 1; attempt < kFreeNameAttempts && error == kErrorAlreadyExists; ++attempt) {
        // Taken since the name was chosen: the next free one after it.
        to = MakeUniquePath(to + UniqueSuffix(to), fs);
        error = fs.RenameObject(from, to, expected, moved);
    }
    return error;
}

bool IsAtOrUnder(std::wstring_view path, std::wstring_view directory)
{
    return BeginsWithText(path, directory) &&
           (path.size() == directory.size() || path[directory.size()] == L'\\');
}

std::size_t MoveQueuedUnder(CleanupList& cleanup, const std::wstring& volume, const std::wstring& oldDosPath,
                            StoreFileOps& fs)
{
    std::size_t moved = 0;
    for (CleanupEntry& entry : cleanup) {
        if (entry.VolumeName != volume || !entry.Identity.Known || !IsAtOrUnder(entry.Path, oldDosPath)) {
            continue;
        }
        std::wstring now = fs.Locate(entry.Identity, entry.Path);
        if (!now.empty()) {
            entry.Path = std::move(now);
            ++moved;
        }
    }
    return moved;
}

namespace {

bool IsGone(std::uint32_t error)
{
    return error == kErrorFileNotFound || error == kErrorPathNotFound;
}

void WarnLeftAlone(StoreFileOps& fs, const std::wstring& path, const std::wstring& reason)
{
    fs.Warn(L"Held object left alone: " + path + L" (" + reason + L")");
}

}  // namespace

bool ReleaseRecord(HeldFileTable& table, CleanupList& cleanup, HeldFileRecord& record, ReleaseCaller caller,
                   StoreFileOps& fs)
{
    const std::wstring releaseName = ReleaseName(record);
    const std::wstring heldPath = record.HeldPath.str();
    std::uint32_t error = 0;
    if (!record.Identity.Known) {
        std::wstring reason;
        error = fs.Identify(heldPath, &record.Identity, &reason);
        if (error == kErrorNotTheHeldObject) {
            WarnLeftAlone(fs, heldPath, reason);
        }
    }
    std::wstring target = releaseName;
    FileIdentity moved;
    if (error == 0) {
        target = MakeUniquePath(releaseName, fs);
        error = RenameToFreeName(fs, heldPath, target, &moved, record.Identity);
    }
    table.MarkChanged();
    if (error != 0 && error != kErrorNotTheHeldObject && !IsGone(error)) {
        // The copy is there but cannot be renamed now (open without delete sharing, say): it
        // stays held, its hold over, and the next pass tries again. Nothing is queued by path.
        record.ExpiryTime = 0;
        if (!record.ReleaseFailureLogged) {
            record.ReleaseFailureLogged = true;
            fs.Warn(L"Held object could not be released yet: " + heldPath + L" (error " +
                    std::to_wstring(error) + L"); it stays held and is released again at the next pass");
        }
        return false;
    }
    record.State = RecordState::Released;
    // The copy is keyed under the name the object has now; std::map insertion keeps `record`
    // valid.
    ReKeyCopy(table, record, error == 0 ? target : releaseName);
    if (error == 0) {
        cleanup.emplace_back(target, record.VolumeName.str(), moved);
        if (caller == ReleaseCaller::UiSelected) {
            record.State = RecordState::Gone;
        }
    }
    return true;
}

bool RestoreRecord(const HeldFileRecord& record, StoreFileOps& fs)
{
    if (record.State != RecordState::Held && record.State != RecordState::Released) {
        return false;
    }
    const std::wstring heldPath = record.HeldPath.str();
    std::wstring target = MakeUniquePath(record.FormerPath.str(), fs);
    if (RenameToFreeName(fs, heldPath, target, nullptr, record.Identity) == 0) {
        fs.NotifyUpdated(target);
    } else {
        fs.NotifyUpdated(heldPath);
    }
    return true;
}

std::wstring UniqueSuffix(const std::wstring& path)
{
    const std::wstring last = LastComponent(path);
    const auto dot = last.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring(L"_KZR") : last.substr(dot);
}

std::wstring MakeUniquePath(const std::wstring& path, StoreFileOps& fs)
{
    const std::wstring suffix = UniqueSuffix(path);
    // Windows paths end at 32767 characters; past that nothing can exist, so the loop ends.
    constexpr std::size_t kLongestPath = 32767;
    std::wstring result = path;
    while (fs.Exists(result) && result.size() <= kLongestPath) {
        result += suffix;
    }
    return result;
}

}  // namespace restore
