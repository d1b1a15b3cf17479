/*
 * Stores immutable-style text compactly, one byte per character when every character fits in
 * U+0000..U+00FF and one wchar_t each otherwise, in a reference-counted block that substrings
 * share. Comparison works on unsigned code units whatever the storage, so narrow, wide and joined
 * texts sort by the same rule. A joined text is compared piece by piece, without building the
 * concatenation. The line functions at the end write a text as a CR LF line of single bytes and
 * find line feeds in a buffer; a refused character shows up only as a null result after the copy,
 * so callers must check it before using the pointer.
 */
#include "HeldText.h"
#include "StoreSimd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>

namespace restore {

namespace {

}  // namespace

// Header and text bytes share one allocation, and the count starts at 1 for the block returned.
// The bytes are left uninitialised for the caller to fill.
TextBlock TextBlock::Allocate(std::size_t bytes)
{
    // Without this check the sum below could wrap to a small number and the allocation would be
    // shorter than the text.
    if (bytes > SIZE_MAX - sizeof(Header)) {
        throw std::bad_alloc();
    }
    TextBlock block;
    block.header_ = new (::operator new(sizeof(Header) + bytes)) Header{{1}, bytes};
    return block;
}

void TextBlock::Release() noexcept
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner.
    // Acquire-release ordering makes what other owners did with the block visible before it is
    // destroyed.
    if (header_ != nullptr && header_->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The header was built by placement new in raw memory, so it is destroyed by hand and the
        // memory goes back through the matching operator delete.
        header_->~Header();
        ::operator delete(header_);
    }
    // Cleared even when other owners remain: this object has given up its reference, and a second
    // Release must not count down again.
    header_ = nullptr;
}

HeldText::HeldText(std::wstring_view text) : size_(text.size()), wide_(0)
{
    // An empty text allocates no block and counts as narrow.
    if (text.empty()) {
        return;
    }
    bool narrow = true;
    for (const wchar_t c : text) {
        // The test is on the unsigned value: U+00E9 keeps the text narrow, while a single U+0100
        // makes the whole text wide.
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
        wide_ = 1;
    }
    data_ = block_.data();
}

// Takes one-byte text that is already in memory, without copying it. Only the pointer is kept, so
// the bytes must lie in the block or otherwise outlive this text and its substrings.
HeldText::HeldText(TextBlock block, std::string_view bytes) noexcept
    : block_(std::move(block)), data_(bytes.data()), size_(bytes.size()), wide_(0)
{
}

std::wstring HeldText::str() const
{
    if (wide_) {
        return std::wstring(Wide());
    }
    std::wstring out(size_, L'\0');
    // For an empty text this is the address of the terminator, and CopyTo writes nothing there.
    CopyTo(&out[0]);
    return out;
}

// Writes exactly size_ units and no terminator, so the caller provides the room and ends the
// string if it needs to.
void HeldText::CopyTo(wchar_t* out) const noexcept
{
    if (wide_) {
        std::memcpy(out, data_, size_ * sizeof(wchar_t));
        return;
    }
    // Read as unsigned so that byte 0xE9 widens to U+00E9; a signed char would be sign-extended to
    // another character.
    const auto* const in = static_cast<const unsigned char*>(data_);
    for (std::size_t i = 0; i < size_; ++i) {
        out[i] = static_cast<wchar_t>(in[i]);
    }
}

// Copies no characters: the result holds its own reference to the block and points into it, so it
// stays valid after this text is gone, and keeps the whole block alive.
HeldText HeldText::substr(std::size_t pos, std::size_t count) const noexcept
{
    HeldText out;
    // A start past the end gives an empty text instead of an error. Clamping pos first also keeps
    // size_ - pos from wrapping, so a huge count simply means the rest.
    pos = std::min<std::size_t>(pos, size_);
    out.block_ = block_;
    out.size_ = std::min<std::size_t>(count, size_ - pos);
    // The width is inherited, not worked out again, so a wide text may hold nothing but characters
    // that would fit in a byte. A differing width therefore never proves that two texts differ.
    out.wide_ = wide_;
    out.data_ = wide_ ? static_cast<const void*>(static_cast<const wchar_t*>(data_) + pos)
                      : static_cast<const void*>(static_cast<const char*>(data_) + pos);
    return out;
}

std::size_t HeldText::rfind(wchar_t c) const noexcept
{
    // i is one past the unit tested, which lets the unsigned counter stop at 0 without wrapping.
    // An empty text goes straight to npos.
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

// Compares units of either width by value; the first difference decides, otherwise the shorter
// text comes first, so "ab" sorts before "abc". Narrow input must come as unsigned char, or bytes
// from 0x80 up would be sign-extended.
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
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

}  // namespace

int HeldText::compare(const HeldText& other) const noexcept
{
    if (!wide_ && !other.wide_) {
        const std::size_t n = std::min<std::size_t>(size_, other.size_);
        const auto* const a = static_cast<const char*>(data_);
        const auto* const b = static_cast<const char*>(other.data_);
        const std::size_t at = FirstDifference(a, b, n);
        // at == n means the common part is equal, and then neither text may be read at that
        // position.
        if (at != n) {
            // Compared as unsigned bytes to match CompareUnits: 0xE9 must sort after 'z' (0x7A),
            // which a signed char would reverse.
            return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
        }
        return size_ == other.size_ ? 0 : (size_ < other.size_ ? -1 : 1);
    }
    if (wide_) {
        // The operands are swapped so that the wide one becomes the view, and the sign is turned
        // back. Results are only -1, 0 or 1, so negating cannot overflow.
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
    // Must come first: the comparison below reads prefix.size() units from this text. An empty
    // prefix matches any text.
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
    // When b is empty this points at the terminator and nothing is written.
    b.CopyTo(&out[0] + a.size());
    return out;
}

namespace {

// A run of code units: one byte or one wchar_t each.
struct Piece {
    const void* Data;
    std::size_t Size;
    bool Wide;

    // Brings both widths to the same unsigned number, so a byte can be compared with a wchar_t. i
    // must be below Size.
    std::uint32_t At(std::size_t i) const
    {
        return Wide ? Unit(static_cast<const wchar_t*>(Data)[i]) : static_cast<const unsigned char*>(Data)[i];
    }
};

// Compares the concatenation of a[0..na) with that of b[0..nb).
int ComparePieces(const Piece* a, int na, const Piece* b, int nb) noexcept
{
    int ia = 0;
    int ib = 0;
    std::size_t oa = 0;
    std::size_t ob = 0;
    for (;;) {
        // A loop, not a single test, because an empty piece is finished as soon as it is reached.
        // Afterwards each offset lies inside its piece or the side has ended.
        while (ia < na && oa == a[ia].Size) {
            ++ia;
            oa = 0;
        }
        while (ib < nb && ob == b[ib].Size) {
            ++ib;
            ob = 0;
        }
        if (ia == na || ib == nb) {
            // The side that ends first is a prefix of the other and sorts before it; both ending
            // together means equal.
            return ia == na ? (ib == nb ? 0 : -1) : 1;
        }
        const Piece& pa = a[ia];
        const Piece& pb = b[ib];
        // Compares up to the nearer piece boundary. For "ab"+"cd" against "abc"+"d" the steps are
        // 2, 1 and 1 units, and the result is 0. The step is at least 1 here, so the loop always
        // advances.
        const std::size_t n = std::min(pa.Size - oa, pb.Size - ob);
        if (!pa.Wide && !pb.Wide) {
            const auto* const x = static_cast<const char*>(pa.Data) + oa;
            const auto* const y = static_cast<const char*>(pb.Data) + ob;
            const std::size_t at = FirstDifference(x, y, n);
            if (at != n) {
                return static_cast<unsigned char>(x[at]) < static_cast<unsigned char>(y[at]) ? -1 : 1;
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint32_t x = pa.At(oa + k);
                const std::uint32_t y = pb.At(ob + k);
                if (x != y) {
                    return x < y ? -1 : 1;
                }
            }
        }
        oa += n;
        ob += n;
    }
}

}  // namespace

int JoinedText::compare(const JoinedText& other) const noexcept
{
    // Keys of loaded records: one byte per character and volume names of the same length, most
    // often the same volume. The concatenations then compare head with head and tail with tail.
    if ((head_.wide_ | tail_.wide_ | other.head_.wide_ | other.tail_.wide_) == 0 &&
        head_.size_ == other.head_.size_) {
        const auto* const a = static_cast<const char*>(head_.data_);
        const auto* const b = static_cast<const char*>(other.head_.data_);
        const std::size_t n = head_.size_;
        const std::size_t at = FirstDifference(a, b, n);
        if (at != n) {
            return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
        }
        const auto* const x = static_cast<const char*>(tail_.data_);
        const auto* const y = static_cast<const char*>(other.tail_.data_);
        const std::size_t m = std::min<std::size_t>(tail_.size_, other.tail_.size_);
        const std::size_t tailAt = FirstDifference(x, y, m);
        if (tailAt != m) {
            return static_cast<unsigned char>(x[tailAt]) < static_cast<unsigned char>(y[tailAt]) ? -1 : 1;
        }
        return tail_.size_ == other.tail_.size_ ? 0 : (tail_.size_ < other.tail_.size_ ? -1 : 1);
    }
    const Piece a[2] = {{head_.data_, head_.size_, head_.wide_ != 0},
                        {tail_.data_, tail_.size_, tail_.wide_ != 0}};
    const Piece b[2] = {{other.head_.data_, other.head_.size_, other.head_.wide_ != 0},
                        {other.tail_.data_, other.tail_.size_, other.tail_.wide_ != 0}};
    return ComparePieces(a, 2, b, 2);
}

int JoinedText::compare(std::wstring_view other) const noexcept
{
    const Piece a[2] = {{head_.data_, head_.size_, head_.wide_ != 0},
                        {tail_.data_, tail_.size_, tail_.wide_ != 0}};
    // The view is a single wide piece, so a plain wide string is ordered against a joined text
    // just as its parts would be, without joining them first.
    const Piece b[1] = {{other.data(), other.size(), true}};
    return ComparePieces(a, 2, b, 1);
}

void PrintTo(const JoinedText& text, std::ostream* out)
{
    PrintTo(HeldText(text.str()), out);
}

void PrintTo(const HeldText& text, std::ostream* out)
{
    *out << '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        // Other characters appear as hexadecimal in braces, U+00E9 as \x{e9}; the closing brace
        // separates the number from a digit that follows. The stream is set back to decimal each
        // time.
        if (c >= 0x20 && c < 0x7F) {
            *out << static_cast<char>(c);
        } else {
            *out << "\\x{" << std::hex << c << std::dec << '}';
        }
    }
    *out << '"';
}

namespace {

// The SIMD paths move UTF-16 code units; a 32-bit wchar_t (the native fuzz build) takes the
// plain loops.
constexpr bool kSimdText = KZ_STORE_SSE2 && sizeof(wchar_t) == 2;

// Ends a text line of n bytes written at p: its CR LF and the end, or null when a character was
// refused (`bad`).
inline char* EndTextLine(char* p, std::size_t n, std::uint32_t bad)
{
    // The text has been copied by now; bad only gathers the verdict, which spares the copy loops a
    // branch per character.
    if (bad != 0) {
        return nullptr;
    }
    p[n] = '\r';
    p[n + 1] = '\n';
    return p + n + 2;
}

// Writes the text one byte per character and its line end at p; returns the end. Null (the
// caller drops what it wrote) when a character cannot be stored that way: above U+00FF, or a
// control character (NUL, CR and LF would break the line; the others are refused again when
// the file is loaded). `p` has room for text.size() + 2 bytes.
KZ_STORE_SSE2_FN char* PutWideText(char* p, std::wstring_view text)
{
    const wchar_t* const src = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::uint32_t bad = 0;
#if KZ_STORE_SSE2
    if constexpr (kSimdText) {
        // Sixteen characters a step: c - 0x20 above 0xDF (unsigned) is outside U+0020..U+00FF;
        // packing with unsigned saturation keeps every character that passes as it is.
        const __m128i k20 = _mm_set1_epi16(0x20);
        const __m128i kDF = _mm_set1_epi16(0xDF);
        __m128i over = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
            // The saturating subtraction leaves 0 for an accepted character. U+0041 gives 0x21 and
            // then 0; U+0100 gives 0xE0 and then 1; U+001F wraps to 0xFFFF and leaves 0xFF20. Any
            // non-zero lane stays set in over.
            over = _mm_or_si128(over, _mm_subs_epu16(_mm_sub_epi16(a, k20), kDF));
            over = _mm_or_si128(over, _mm_subs_epu16(_mm_sub_epi16(b, k20), kDF));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(a, b));
        }
        // If all lanes are zero the mask is 0xFFFF and the XOR makes bad 0; otherwise bad is
        // non-zero.
        bad = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128()))) ^
              0xFFFFu;
    }
#endif
    // Handles the last characters, or the whole text without SIMD, and adds to bad so that a
    // refusal found above is kept.
    for (; i < n; ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(src[i]);
        // One unsigned comparison covers both ends, since a value below 0x20 wraps to a very large
        // number.
        bad |= static_cast<std::uint32_t>(c - 0x20u > 0xDFu);
        p[i] = static_cast<char>(c);
    }
    return EndTextLine(p, n, bad);
}

// The same for a text kept one byte per character: only control characters can be refused.
KZ_STORE_SSE2_FN char* PutNarrowText(char* p, std::string_view text)
{
    const char* const src = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::uint32_t bad = 0;
#if KZ_STORE_SSE2
    // Sixteen bytes a step: a byte below 0x20 is the one where the unsigned minimum with 0x20
    // is not 0x20.
    const __m128i k20 = _mm_set1_epi8(0x20);
    // 0xFF is neutral for the minimum, so a text shorter than 16 bytes leaves bad at 0 and is
    // judged by the plain loop.
    __m128i low = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        low = _mm_min_epu8(low, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    }
    // With 20 bytes, the loop copies 0..15 and this step 4..19, writing 4..15 again with the same
    // values. It needs at least 16 bytes, or the load would start before the text.
    if (i < n && n >= 16) {
        // The last step overlaps the one before.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
        low = _mm_min_epu8(low, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), v);
        i = n;
    }
    // low holds the smallest byte seen in each lane, so one test covers all steps. SSE2 has no
    // unsigned byte comparison; the maximum with 0x20 equals low exactly when low is at least
    // 0x20.
    bad =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(low, k20), low))) ^ 0xFFFFu;
#endif
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        bad |= static_cast<std::uint32_t>(c < 0x20);
        p[i] = static_cast<char>(c);
    }
    return EndTextLine(p, n, bad);
}

}  // namespace

// Needs room for text.size() + 2 bytes at p. The result is where the next line starts, so calls
// can be chained as long as null is checked after each.
char* PutTextLine(char* p, const HeldText& text)
{
    return text.IsNarrow() ? PutNarrowText(p, text.Narrow()) : PutWideText(p, text.Wide());
}

namespace {

// Returns a position counted from the start of bytes, not from `from`, or size when there is no
// line feed from there on.
KZ_STORE_SSE2_FN std::size_t FindLineFeedIn(const char* bytes, std::size_t from, std::size_t size)
{
    std::size_t i = from;
#if KZ_STORE_SSE2
    const __m128i lf = _mm_set1_epi8('\n');
    // Loads only whole blocks inside the buffer, so nothing past size is read.
    for (; i + 16 <= size; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        if (mask != 0) {
            // The lowest set bit is the earliest byte: starting at 10 with a line feed at 13, bit
            // 3 is set and the result is 13. The count is undefined for 0, hence the test above.
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
#endif
    for (; i < size; ++i) {
        if (bytes[i] == '\n') {
            return i;
        }
    }
    return size;
}

}  // namespace

// A from at or past size also gives size, so a scan that has used up the buffer ends without a
// special case.
std::size_t FindLineFeed(const char* bytes, std::size_t from, std::size_t size)
{
    return FindLineFeedIn(bytes, from, size);
}

}  // namespace restore
