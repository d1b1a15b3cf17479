#include "IdentityRules.h"

namespace tunnelkit {

namespace {

// The white space the packet reader trims around keys and values.
bool IsWhite(wchar_t c)
{
    switch (c) {
        case L' ':
        case L'\t':
        case L'\n':
        case 0x0B:
        case 0x0C:
        case L'\r':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Control characters (C0, DEL, C1) and the format characters that change nothing visible:
// soft hyphen, Arabic letter mark, Mongolian vowel separator, zero-width and direction marks,
// directional embeddings and isolates, invisible operators, the byte order mark, interlinear
// annotation marks; and unpaired surrogates, which name no character.
bool IsControlOrFormat(wchar_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
    if (c >= 0x200B && c <= 0x200F) return true;
    if (c >= 0x202A && c <= 0x202E) return true;
    if (c >= 0x2060 && c <= 0x206F) return true;
    if (c >= 0xFFF9 && c <= 0xFFFB) return true;
    return false;
}

bool IsHighSurrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
}

}  // namespace

std::wstring CertificateCommonName(std::wstring_view machineName)
{
    std::size_t begin = 0;
    std::size_t end = machineName.size();
    while (begin < end && IsWhite(machineName[begin])) ++begin;
    while (end > begin && IsWhite(machineName[end - 1])) --end;
    const std::wstring_view name = machineName.substr(begin, end - begin);
    if (name.empty() || name.size() > kMaxCommonNameLength) return {};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (IsControlOrFormat(c)) return {};
        if (IsHighSurrogate(c)) {
            if (i + 1 == name.size() || !IsLowSurrogate(name[i + 1])) return {};
            ++i;
        } else if (IsLowSurrogate(c)) {
            return {};
        }
    }
    return std::wstring(name);
}

bool SameMachineName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

IdentityPlan PlanIdentity(bool keyExists, const std::vector<StoredCertificate>& certificates,
                          std::wstring_view commonName)
{
    if (!keyExists) return {IdentityStep::CreateKey, 0};
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const StoredCertificate& c = certificates[i];
        if (c.matchesKey && !c.expired && SameMachineName(c.commonName, commonName))
            return {IdentityStep::Keep, i};
    }
    return {IdentityStep::IssueCertificate, 0};
}

std::string HexText(const std::uint8_t* bytes, std::size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace tunnelkit
