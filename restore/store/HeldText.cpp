/*
 * Stores immutable-style text in reference-counted blocks, one byte per character when every
 * character fits in U+00FF and as wchar_t otherwise. Copies made by substr share the block and
 * differ only in start and length, so taking a piece allocates nothing. The width flag decides how
 * the data pointer is read, and each access has to follow it. Comparisons give the same order for
 * both widths, so a narrow and a wide text can be mixed as keys.
 */
#include "HeldText.h"
#include "StoreSimd.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>

namespace restore {

namespace {

// Position of the first byte that differs within n bytes, or n. The store's own loop: the C
// library's comparison is a byte loop in some runtimes, and table look-ups compare keys all the time.
KZ_STORE_SSE2_FN std::size_t FirstDifference(const char* a, const char* b, std::size_t n) noexcept
{
    std::size_t i = 0;
#if KZ_STORE_SSE2
    // Takes 16 bytes at a time only while they all lie inside n; the byte loop below finishes the
    // rest from the same i.
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFFu) {
            // Each equal byte sets one mask bit. If byte 5 is the first to differ, bits 0 to 4 are
            // set and bit 5 is the lowest one set in ~same, so the result is i + 5.
            return i + static_cast<std::size_t>(__builtin_ctz(~same));
        }
    }
#endif
    for (; i < n && a[i] == b[i]; ++i) {
    }
    return i;
}

}  // namespace

TextBlock TextBlock::Allocate(std::size_t bytes)
{
    // Without this test the sum below could wrap and give a block far too small for its text.
    if (bytes > SIZE_MAX - sizeof(Header)) {
        throw std::bad_alloc();
    }
    TextBlock block;
    // Header and text share one raw allocation, and the count starts at 1 for the returned handle.
    // Release must therefore call the destructor and operator delete itself.
    block.header_ = new (::operator new(sizeof(Header) + bytes)) Header{{1}, bytes};
    return block;
}

void TextBlock::Release() noexcept
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
    // acquire-release order makes the other holders' earlier use of the block complete before it
    // is freed.
    if (header_ != nullptr && header_->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header_->~Header();
        ::operator delete(header_);
    }
    header_ = nullptr;
}

HeldText::HeldText(std::wstring_view text) : size_(text.size())
{
    if (text.empty()) {
        return;
    }
    bool narrow = true;
    // A single character above U+00FF makes the whole text wide.
    for (const wchar_t c : text) {
        narrow = narrow && static_cast<std::uint32_t>(c) <= 0xFF;
    }
    if (narrow) {
        block_ = TextBlock::Allocate(text.size());
        char* const out = block_.data();
        for (std::size_t i = 0; i < text.size(); ++i) {
            out[i] = static_cast<char>(static_cast<unsigned char>(text[i]));
        }
    } else {
        block_ = TextBlock::Allocate(text.size() * sizeof(wchar_t));
        std::memcpy(block_.data(), text.data(), text.size() * sizeof(wchar_t));
        wide_ = true;
    }
    data_ = block_.data();
}

// The bytes must lie inside the block, which keeps them alive, and hold one character each.
// Several texts can be cut from one block this way.
HeldText::HeldText(TextBlock block, std::string_view bytes) noexcept
    : block_(std::move(block)), data_(bytes.data()), size_(bytes.size())
{
}

std::wstring HeldText::str() const
{
    if (wide_) {
        return std::wstring(Wide());
    }
    std::wstring out(size_, L'\0');
    CopyTo(&out[0]);
    return out;
}

void HeldText::CopyTo(wchar_t* out) const noexcept
{
    if (wide_) {
        std::memcpy(out, data_, size_ * sizeof(wchar_t));
        return;
    }
    // Read as unsigned so that byte 0xE9 becomes U+00E9; a signed char would turn it into a
    // negative value.
    const auto* const in = static_cast<const unsigned char*>(data_);
    for (std::size_t i = 0; i < size_; ++i) {
        out[i] = static_cast<wchar_t>(in[i]);
    }
}

HeldText HeldText::substr(std::size_t pos, std::size_t count) const noexcept
{
    HeldText out;
    // A start past the end gives an empty text instead of an exception. For "abcdef", substr(4,
    // 10) is cut to the 2 characters "ef".
    pos = std::min(pos, size_);
    out.block_ = block_;
    out.size_ = std::min(count, size_ - pos);
    // A piece of a wide text stays wide even if its own characters would fit in bytes.
    out.wide_ = wide_;
    out.data_ = wide_ ? static_cast<const void*>(static_cast<const wchar_t*>(data_) + pos)
                      : static_cast<const void*>(static_cast<const char*>(data_) + pos);
    return out;
}

std::size_t HeldText::rfind(wchar_t c) const noexcept
{
    for (std::size_t i = size_; i > 0; --i) {
        if ((*this)[i - 1] == c) {
            return i - 1;
        }
    }
    return std::wstring::npos;
}

namespace {

// Units compare as unsigned numbers, as std::wstring's do where wchar_t is 16 bits.
inline std::uint32_t Unit(wchar_t c)
{
    return static_cast<std::uint32_t>(c);
}

template <typename A, typename B>
int CompareUnits(const A* a, std::size_t na, const B* b, std::size_t nb)
{
    const std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = Unit(static_cast<wchar_t>(a[i]));
        const std::uint32_t y = Unit(static_cast<wchar_t>(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // When one text is the beginning of the other, the shorter sorts first.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

}  // namespace

int HeldText::compare(const HeldText& other) const noexcept
{
    if (!wide_ && !other.wide_) {
        const std::size_t n = std::min(size_, other.size_);
        const auto* const a = static_cast<const char*>(data_);
        const auto* const b = static_cast<const char*>(other.data_);
        const std::size_t at = FirstDifference(a, b, n);
        if (at != n) {
            // Compared unsigned to match CompareUnits: 0xE9 must sort after "z" (0x7A), not before
            // it as a negative char.
            return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
        }
        return size_ == other.size_ ? 0 : (size_ < other.size_ ? -1 : 1);
    }
    if (wide_) {
        // The operands are swapped, so the sign is turned back; the result is only ever -1, 0 or
        // 1.
        return -other.compare(Wide());
    }
    return compare(other.Wide());
}

int HeldText::compare(std::wstring_view other) const noexcept
{
    if (wide_) {
        return CompareUnits(static_cast<const wchar_t*>(data_), size_, other.data(), other.size());
    }
    return CompareUnits(static_cast<const unsigned char*>(data_), size_, other.data(), other.size());
}

bool HeldText::StartsWith(std::wstring_view prefix) const noexcept
{
    // Must come first, as prefix.size() characters of this text are read below. An empty prefix
    // matches every text.
    if (prefix.size() > size_) {
        return false;
    }
    return wide_ ? CompareUnits(static_cast<const wchar_t*>(data_), prefix.size(), prefix.data(),
                                prefix.size()) == 0
                 : CompareUnits(static_cast<const unsigned char*>(data_), prefix.size(), prefix.data(),
                                prefix.size()) == 0;
}

std::wstring operator+(const HeldText& a, std::wstring_view b)
{
    std::wstring out(a.size() + b.size(), L'\0');
    a.CopyTo(&out[0]);
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return out;
}

std::wstring operator+(std::wstring_view a, const HeldText& b)
{
    std::wstring out(a.size() + b.size(), L'\0');
    std::copy(a.begin(), a.end(), out.begin());
    b.CopyTo(&out[0] + a.size());
    return out;
}

void PrintTo(const HeldText& text, std::ostream* out)
{
    *out << '"';
    // Characters outside printable ASCII are written as hexadecimal codes, U+00E9 as \x{e9};
    // quotes and backslashes are written unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            *out << static_cast<char>(c);
        } else {
            *out << "\\x{" << std::hex << c << std::dec << '}';
        }
    }
    *out << '"';
}

}  // namespace restore
