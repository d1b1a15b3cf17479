// Texts of held-file records: UTF-16 code units kept one byte per unit when every unit is below
// U+0100 (paths almost always are) and as wchar_t otherwise. The units live in a shared,
// reference-counted block: the texts of every record read from the database point into the one
// block the file was read into, so loading copies and allocates nothing per record, and copying
// a record copies no characters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace restore {

// Bytes shared by the texts that point into them; freed with the last reference.
class TextBlock {
public:
    TextBlock() noexcept = default;
    // Room for `bytes` bytes, not initialised. Throws std::bad_alloc like any allocation.
    static TextBlock Allocate(std::size_t bytes);

    TextBlock(const TextBlock& other) noexcept : header_(other.header_)
    {
        if (header_ != nullptr) {
            header_->Refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    TextBlock(TextBlock&& other) noexcept : header_(other.header_) { other.header_ = nullptr; }
    TextBlock& operator=(TextBlock other) noexcept
    {
        Header* const h = header_;
        header_ = other.header_;
        other.header_ = h;
        return *this;
    }
    ~TextBlock()
    {
        if (header_ != nullptr) {
            Release();
        }
    }

    // N references to this block made in one atomic step, for texts made together.
    template <std::size_t N>
    std::array<TextBlock, N> Share() const noexcept
    {
        std::array<TextBlock, N> out;
        if (header_ != nullptr) {
            header_->Refs.fetch_add(static_cast<std::uint32_t>(N), std::memory_order_relaxed);
            for (TextBlock& b : out) {
                b.header_ = header_;
            }
        }
        return out;
    }

    char* data() const noexcept
    {
        return header_ != nullptr ? reinterpret_cast<char*>(header_ + 1) : nullptr;
    }
    std::size_t size() const noexcept { return header_ != nullptr ? header_->Size : 0; }
    explicit operator bool() const noexcept { return header_ != nullptr; }

private:
    struct alignas(8) Header {
        std::atomic<std::uint32_t> Refs;
        std::size_t Size;
    };
    void Release() noexcept;

    Header* header_ = nullptr;
};

class HeldText {
public:
    HeldText() noexcept : size_(0), wide_(0) {}
    // A copy of the text in a block of its own. Implicit, so records are filled from wide strings.
    HeldText(std::wstring_view text);
    HeldText(const std::wstring& text) : HeldText(std::wstring_view(text)) {}
    HeldText(const wchar_t* text) : HeldText(std::wstring_view(text)) {}
    // The bytes, one per character, inside `block` (which keeps them alive).
    HeldText(TextBlock block, std::string_view bytes) noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // True when the units are kept one byte each: Narrow() is valid, otherwise Wide() is.
    bool IsNarrow() const noexcept { return !wide_; }
    std::string_view Narrow() const noexcept
    {
        return {static_cast<const char*>(data_), wide_ ? 0 : static_cast<std::size_t>(size_)};
    }
    std::wstring_view Wide() const noexcept
    {
        return {static_cast<const wchar_t*>(data_), wide_ ? static_cast<std::size_t>(size_) : 0};
    }

    wchar_t operator[](std::size_t i) const noexcept
    {
        return wide_ ? static_cast<const wchar_t*>(data_)[i]
                     : static_cast<wchar_t>(static_cast<const unsigned char*>(data_)[i]);
    }
    wchar_t back() const noexcept { return (*this)[size_ - 1]; }

    std::wstring str() const;
    operator std::wstring() const { return str(); }
    // Writes the size() units to `out`.
    void CopyTo(wchar_t* out) const noexcept;
    // Units [pos, pos + count), sharing this text's block; pos is clamped to size().
    HeldText substr(std::size_t pos, std::size_t count = std::wstring::npos) const noexcept;
    // Position of the last `c`, or npos.
    std::size_t rfind(wchar_t c) const noexcept;

    // Code-unit order, as std::wstring compares.
    int compare(const HeldText& other) const noexcept;
    int compare(std::wstring_view other) const noexcept;
    int compare(const std::wstring& other) const noexcept { return compare(std::wstring_view(other)); }
    int compare(const wchar_t* other) const noexcept { return compare(std::wstring_view(other)); }
    bool StartsWith(std::wstring_view prefix) const noexcept;

private:
    friend class JoinedText;

    TextBlock block_;
    const void* data_ = nullptr;
    std::size_t size_ : sizeof(std::size_t) * 8 - 1;
    std::size_t wide_ : 1;
};

inline bool operator==(const HeldText& a, const HeldText& b) noexcept
{
    return a.size() == b.size() && a.compare(b) == 0;
}
inline bool operator==(const HeldText& a, std::wstring_view b) noexcept
{
    return a.size() == b.size() && a.compare(b) == 0;
}
inline bool operator==(const HeldText& a, const std::wstring& b) noexcept
{
    return a == std::wstring_view(b);
}
inline bool operator==(const HeldText& a, const wchar_t* b) noexcept
{
    return a == std::wstring_view(b);
}
template <typename T>
bool operator==(const T& a, const HeldText& b) noexcept
{
    return b == a;
}
inline bool operator!=(const HeldText& a, const HeldText& b) noexcept
{
    return !(a == b);
}
template <typename T>
bool operator!=(const HeldText& a, const T& b) noexcept
{
    return !(a == b);
}
template <typename T>
bool operator!=(const T& a, const HeldText& b) noexcept
{
    return !(b == a);
}

std::wstring operator+(const HeldText& a, std::wstring_view b);
std::wstring operator+(std::wstring_view a, const HeldText& b);
inline std::wstring operator+(const HeldText& a, const std::wstring& b)
{
    return a + std::wstring_view(b);
}
inline std::wstring operator+(const HeldText& a, const wchar_t* b)
{
    return a + std::wstring_view(b);
}
inline std::wstring operator+(const std::wstring& a, const HeldText& b)
{
    return std::wstring_view(a) + b;
}
inline std::wstring operator+(const wchar_t* a, const HeldText& b)
{
    return std::wstring_view(a) + b;
}

// Writes the text one byte per character, then CR LF, at `p` (room for size() + 2 bytes) and
// returns the end. Null when a character cannot be kept that way: above U+00FF, or a control
// character (NUL, CR and LF would break the line). What was written before is then left over.
char* PutTextLine(char* p, const HeldText& text);

// Position of the next '\n' in bytes[from, size), or `size` when there is none.
std::size_t FindLineFeed(const char* bytes, std::size_t from, std::size_t size);

// For test reports: the text in double quotes, characters above U+007F as \x{...}.
void PrintTo(const HeldText& text, std::ostream* out);

// Orders texts and wide strings alike, so tables keyed by HeldText are searched with either.
struct HeldTextLess {
    using is_transparent = void;
    bool operator()(const HeldText& a, const HeldText& b) const noexcept { return a.compare(b) < 0; }
    bool operator()(const HeldText& a, std::wstring_view b) const noexcept { return a.compare(b) < 0; }
    bool operator()(std::wstring_view a, const HeldText& b) const noexcept { return b.compare(a) > 0; }
};

// Two texts one after the other, compared as their concatenation: the held-file table's key,
// so a loaded record's key (its volume name followed by its held path without the drive) points
// into the loaded bytes like its other texts instead of being copied.
class JoinedText {
public:
    JoinedText() = default;
    JoinedText(HeldText head, HeldText tail = HeldText()) noexcept
        : head_(std::move(head)), tail_(std::move(tail))
    {
    }
    // Implicit, so tables are filled and searched with wide strings.
    JoinedText(std::wstring_view text) : head_(text) {}
    JoinedText(const std::wstring& text) : head_(text) {}
    JoinedText(const wchar_t* text) : head_(text) {}

    std::size_t size() const noexcept { return head_.size() + tail_.size(); }
    std::wstring str() const { return head_ + tail_.str(); }
    operator std::wstring() const { return str(); }

    // Code-unit order of the concatenations, as std::wstring compares.
    int compare(const JoinedText& other) const noexcept;
    int compare(std::wstring_view other) const noexcept;

private:
    HeldText head_;
    HeldText tail_;
};

inline bool operator==(const JoinedText& a, const JoinedText& b) noexcept
{
    return a.size() == b.size() && a.compare(b) == 0;
}
inline bool operator==(const JoinedText& a, std::wstring_view b) noexcept
{
    return a.size() == b.size() && a.compare(b) == 0;
}
inline bool operator==(const JoinedText& a, const std::wstring& b) noexcept
{
    return a == std::wstring_view(b);
}
inline bool operator==(const JoinedText& a, const wchar_t* b) noexcept
{
    return a == std::wstring_view(b);
}
inline bool operator==(const std::wstring& a, const JoinedText& b) noexcept
{
    return b == std::wstring_view(a);
}
inline bool operator!=(const JoinedText& a, const JoinedText& b) noexcept
{
    return !(a == b);
}
inline bool operator!=(const JoinedText& a, const std::wstring& b) noexcept
{
    return !(a == std::wstring_view(b));
}
inline bool operator!=(const JoinedText& a, std::wstring_view b) noexcept
{
    return !(a == b);
}

void PrintTo(const JoinedText& text, std::ostream* out);

// Orders keys and wide strings alike, so the table is searched with either.
struct JoinedTextLess {
    using is_transparent = void;
    bool operator()(const JoinedText& a, const JoinedText& b) const noexcept { return a.compare(b) < 0; }
    bool operator()(const JoinedText& a, std::wstring_view b) const noexcept { return a.compare(b) < 0; }
    bool operator()(std::wstring_view a, const JoinedText& b) const noexcept { return b.compare(a) > 0; }
};

}  // namespace restore
