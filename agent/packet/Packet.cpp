// The packet's hash table: entries, bins, growth, and the typed set and get operations. The
// text form (ToText, Parse, GetObjectList) is in PacketText.cpp.
#include "Packet.h"

#include "AnsiCodePage.h"
#include "PacketChars.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>

namespace agent {

namespace {

using namespace packet_chars;

constexpr std::uint32_t kInitialBins = 17;
constexpr std::int32_t kNoEntry = -1;
// Longest chain that lookups walk. Ordinary keys spread over the bins (2.25 entries per bin at
// most, on average) and stay below it; keys made to share a hash pass it, and from then on
// the packet finds keys through its index instead.
constexpr std::size_t kLongestChain = 16;

// Whether n^3 >= 2^k, exactly, for n < 2^32 and k < 96.
bool CubeReaches(std::uint64_t n, unsigned k)
{
    const std::uint64_t square = n * n;
    const std::uint64_t low = (square & 0xFFFFFFFFu) * n;
    const std::uint64_t high = (square >> 32) * n + (low >> 32);  // n^3 = high * 2^32 + (low & 0xFFFFFFFF)
    if (k >= 32) {
        return high >= (std::uint64_t{1} << (k - 32));
    }
    return high != 0 || (low & 0xFFFFFFFFu) >= (std::uint64_t{1} << k);
}

bool IsPrime(std::uint32_t v)
{
    if (v < 2) return false;
    for (std::uint32_t d = 2; d <= v / d; ++d) {
        if (v % d == 0) return false;
    }
    return true;
}

// Bin counts: the first prime not below 2^(k/3) for k = 12, 13, ... - 17, 23, 29, 37,
// 41, 53, 67, 83, 103, 131, ..., 3251, 4099 and on, each about 1.26 times the last.
// Worked out when the table grows (rarely, and cheap next to moving the entries); the
// sequence ends at 2^30 bins, far beyond any packet.
constexpr unsigned kFirstStep = 12;
constexpr unsigned kLastStep = 90;

std::uint32_t BinCountOfStep(unsigned k)
{
    auto root = static_cast<std::uint64_t>(std::cbrt(std::ldexp(1.0, static_cast<int>(k))));
    while (root > 1 && CubeReaches(root - 1, k)) {
        --root;
    }
    while (!CubeReaches(root, k)) {
        ++root;
    }
    auto count = static_cast<std::uint32_t>(root);
    while (!IsPrime(count)) {
        ++count;
    }
    return count;
}

// SipHash-1-3 of the key's code units under a secret key drawn once per process. Keyed, so
// the lookup index stays spread out whatever keys a sender chooses.
struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

std::uint64_t Mix64(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

SipKey DrawSipKey()
{
    std::uint64_t words[4] = {};
    try {
        std::random_device device;
        for (std::uint64_t& word : words) {
            word = device();
        }
    } catch (...) {
        // No random source: the clock and addresses below still vary from run to run.
    }
    int local = 0;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto place = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local));
    return {Mix64(words[0] << 32 ^ words[1] ^ now), Mix64(words[2] << 32 ^ words[3] ^ place ^ Mix64(now))};
}

const SipKey& ProcessSipKey()
{
    static const SipKey key = DrawSipKey();
    return key;
}

inline std::uint64_t Rotl(std::uint64_t x, unsigned b)
{
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void Round()
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    void Absorb(std::uint64_t m)
    {
        v3 ^= m;
        Round();
        v0 ^= m;
    }
};

std::uint64_t SipHash13(const SipKey& key, std::wstring_view units)
{
    SipState s{key.k0 ^ 0x736F6D6570736575u, key.k1 ^ 0x646F72616E646F6Du, key.k0 ^ 0x6C7967656E657261u,
               key.k1 ^ 0x7465646279746573u};
    // Code units are packed into 64-bit words by their width: four 16-bit units, or two wider.
    constexpr unsigned kBits = sizeof(wchar_t) == 2 ? 16 : 32;
    constexpr std::size_t kPerWord = 64 / kBits;
    const std::size_t n = units.size();
    std::size_t i = 0;
    for (; i + kPerWord <= n; i += kPerWord) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < kPerWord; ++j) {
            word |= std::uint64_t{Unit(units[i + j])} << (j * kBits);
        }
        s.Absorb(word);
    }
    // The last word: the remaining units, and the length's low byte on top, as in SipHash.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t j = 0; i + j < n; ++j) {
        last |= std::uint64_t{Unit(units[i + j])} << (j * kBits);
    }
    s.Absorb(last);
    s.v2 ^= 0xFF;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// "%I64d" of value into buffer (at least 20 characters); returns the length.
std::size_t FormatInt64(std::int64_t value, wchar_t* buffer)
{
    wchar_t digits[20];
    std::size_t count = 0;
    std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) {
        buffer[length++] = L'-';
    }
    while (count > 0) {
        buffer[length++] = digits[--count];
    }
    return length;
}

}  // namespace

Packet::Packet() = default;

Packet::Packet(const Packet& other)
{
    entries_.reserve(other.entries_.size());
    text_.reserve(other.text_.size() - other.unusedText_);
    // Stored values are already trimmed, so Store is SetString here.
    other.ForEachInOrder([&](const Entry& e) { Store(other.KeyOf(e), other.ValueOf(e)); });
}

Packet& Packet::operator=(const Packet& other)
{
    if (this != &other) {
        Packet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Packet::Packet(Packet&& other) noexcept
    : bins_(std::move(other.bins_)),
      entries_(std::move(other.entries_)),
      index_(std::move(other.index_)),
      lookupHashes_(std::move(other.lookupHashes_)),
      text_(std::move(other.text_)),
      unusedText_(other.unusedText_)
{
    other.Reset();
}

Packet& Packet::operator=(Packet&& other) noexcept
{
    if (this != &other) {
        bins_ = std::move(other.bins_);
        entries_ = std::move(other.entries_);
        index_ = std::move(other.index_);
        lookupHashes_ = std::move(other.lookupHashes_);
        text_ = std::move(other.text_);
        unusedText_ = other.unusedText_;
        other.Reset();
    }
    return *this;
}

// An empty bins_ stands for 17 empty bins, so empty packets allocate nothing.
void Packet::Reset()
{
    bins_.clear();
    entries_.clear();
    index_.clear();
    lookupHashes_.clear();
    text_.clear();
    unusedText_ = 0;
}

std::uint32_t Packet::HashKey(std::wstring_view key)
{
    std::uint32_t h = 0;
    for (const wchar_t c : key) {
        h = h * 33u + Unit(c);
    }
    return h;
}

std::uint32_t Packet::BinCountAtLeast(std::uint32_t minimum)
{
    // The counts every real packet meets, k = 12 .. 36; the rest is worked out.
    static constexpr std::uint32_t kListed[] = {17,   23,   29,   37,   41,   53,   67,  83,  103,
                                                131,  163,  211,  257,  331,  409,  521, 647, 821,
                                                1031, 1291, 1627, 2053, 2591, 3251, 4099};
    for (const std::uint32_t count : kListed) {
        if (count >= minimum) {
            return count;
        }
    }
    std::uint32_t count = 0;
    for (unsigned k = kFirstStep + static_cast<unsigned>(std::size(kListed)); k <= kLastStep; ++k) {
        count = BinCountOfStep(k);
        if (count >= minimum) {
            break;
        }
    }
    return count;
}

std::uint32_t Packet::LookupHash(std::wstring_view key)
{
    const std::uint64_t hash = SipHash13(ProcessSipKey(), key);
    return static_cast<std::uint32_t>(hash ^ hash >> 32);
}

std::int32_t Packet::FindIndexed(std::wstring_view key, std::uint32_t lookupHash) const
{
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = lookupHash & mask;; slot = (slot + 1) & mask) {
        const std::int32_t i = index_[slot];
        if (i == kNoEntry || (lookupHashes_[static_cast<std::size_t>(i)] == lookupHash &&
                              KeyOf(entries_[static_cast<std::size_t>(i)]) == key)) {
            return i;
        }
    }
}

Packet::Lookup Packet::Find(std::wstring_view key) const
{
    Lookup result;
    result.hash = HashKey(key);
    if (bins_.empty()) {
        return result;
    }
    if (!index_.empty()) {
        result.lookupHash = LookupHash(key);
        result.entry = FindIndexed(key, result.lookupHash);
        return result;
    }
    // No index yet, so no chain is longer than kLongestChain.
    for (std::int32_t i = bins_[result.hash % bins_.size()]; i != kNoEntry;) {
        const Entry& e = entries_[static_cast<std::size_t>(i)];
        if (e.hash == result.hash && KeyOf(e) == key) {
            result.entry = i;
            return result;
        }
        ++result.chainLength;
        i = e.next;
    }
    return result;
}

const Packet::Entry* Packet::FindEntry(std::wstring_view key) const
{
    const std::int32_t i = Find(key).entry;
    return i == kNoEntry ? nullptr : &entries_[static_cast<std::size_t>(i)];
}

void Packet::PlaceInIndex(std::int32_t entry)
{
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = lookupHashes_[static_cast<std::size_t>(entry)] & mask;
    while (index_[slot] != kNoEntry) {
        slot = (slot + 1) & mask;
    }
    index_[slot] = entry;
}

void Packet::BuildIndex()
{
    lookupHashes_.clear();
    lookupHashes_.reserve(entries_.capacity());
    for (const Entry& e : entries_) {
        lookupHashes_.push_back(LookupHash(KeyOf(e)));
    }
    std::size_t size = 64;
    while (size < entries_.size() * 2) {
        size *= 2;
    }
    index_.assign(size, kNoEntry);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        PlaceInIndex(static_cast<std::int32_t>(i));
    }
}

void Packet::Store(std::wstring_view key, std::wstring_view value)
{
    const Lookup found = Find(key);
    if (found.entry != kNoEntry) {
        // Replace in place: the entry keeps its place in its chain.
        Entry& e = entries_[static_cast<std::size_t>(found.entry)];
        if (value.size() <= e.valueCapacity) {
            std::copy(value.begin(), value.end(), text_.begin() + e.valueOffset);
            unusedText_ += e.valueLength;
            unusedText_ -= value.size();
            e.valueLength = static_cast<std::uint32_t>(value.size());
        } else {
            // The whole old slot is abandoned; its spare room was counted already.
            unusedText_ += e.valueLength;
            e.valueOffset = static_cast<std::uint32_t>(text_.size());
            e.valueLength = e.valueCapacity = static_cast<std::uint32_t>(value.size());
            text_.append(value);
            // Values replaced over and over would otherwise grow the buffer without bound.
            if (unusedText_ > 1024 && unusedText_ > text_.size() / 2) {
                CompactText();
            }
        }
        return;
    }

    if (bins_.empty()) {
        bins_.assign(kInitialBins, kNoEntry);
    }
    Entry e;
    e.hash = found.hash;
    e.keyOffset = static_cast<std::uint32_t>(text_.size());
    e.keyLength = static_cast<std::uint32_t>(key.size());
    e.valueOffset = e.keyOffset + e.keyLength;
    e.valueLength = e.valueCapacity = static_cast<std::uint32_t>(value.size());
    text_.append(key);
    text_.append(value);
    const auto added = static_cast<std::int32_t>(entries_.size());
    std::int32_t& head = bins_[e.hash % bins_.size()];
    e.next = head;
    head = added;
    entries_.push_back(e);
    if (!index_.empty()) {
        lookupHashes_.push_back(found.lookupHash);
        if (entries_.size() * 2 > index_.size()) {
            // At most half full: twice the size, every entry placed again.
            index_.assign(index_.size() * 2, kNoEntry);
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                PlaceInIndex(static_cast<std::int32_t>(i));
            }
        } else {
            PlaceInIndex(added);
        }
    } else if (found.chainLength + 1 > kLongestChain) {
        BuildIndex();
    }

    // Grow when the count exceeds floor(2.25 x bins).
    if (entries_.size() > (std::uint64_t{9} * bins_.size()) / 4) {
        Grow();
    }
}

void Packet::Grow()
{
    // First listed bin count not below floor(count / 0.75).
    const auto wanted = static_cast<std::uint32_t>((std::uint64_t{4} * entries_.size()) / 3);
    const std::uint32_t count = BinCountAtLeast(wanted);
    if (count <= bins_.size()) {
        return;
    }
    std::vector<std::int32_t> bins(count, kNoEntry);
    // Old bins in ascending order, each chain head to tail, each entry to the head of
    // its new chain.
    for (const std::int32_t head : bins_) {
        for (std::int32_t i = head; i != kNoEntry;) {
            Entry& e = entries_[static_cast<std::size_t>(i)];
            const std::int32_t next = e.next;
            std::int32_t& newHead = bins[e.hash % count];
            e.next = newHead;
            newHead = i;
            i = next;
        }
    }
    bins_.swap(bins);
    // Keys that shared no chain before may share one now.
    if (index_.empty()) {
        for (const std::int32_t head : bins_) {
            std::size_t length = 0;
            for (std::int32_t i = head; i != kNoEntry; i = entries_[static_cast<std::size_t>(i)].next) {
                ++length;
            }
            if (length > kLongestChain) {
                BuildIndex();
                break;
            }
        }
    }
}

void Packet::CompactText()
{
    std::wstring text;
    text.reserve(text_.size() - unusedText_);
    for (Entry& e : entries_) {
        const std::wstring_view key = KeyOf(e);
        const std::wstring_view value = ValueOf(e);
        e.keyOffset = static_cast<std::uint32_t>(text.size());
        text.append(key);
        e.valueOffset = static_cast<std::uint32_t>(text.size());
        e.valueCapacity = e.valueLength;
        text.append(value);
    }
    text_.swap(text);
    unusedText_ = 0;
}

void Packet::SetString(std::wstring_view key, std::wstring_view value)
{
    Store(key, Trim(value));
}

void Packet::SetInt64(std::wstring_view key, std::int64_t value)
{
    wchar_t buffer[24];
    Store(key, {buffer, FormatInt64(value, buffer)});
}

void Packet::SetDouble(std::wstring_view key, double value)
{
    // Fixed notation, two decimals, correctly rounded and independent of the locale.
    // Infinities and NaN have no "%.2f" form that every runtime agrees on: they are
    // stored as "inf", "-inf" and "nan".
    if (std::isnan(value)) {
        Store(key, L"nan");
        return;
    }
    char narrow[400];
    const auto result = std::to_chars(narrow, narrow + sizeof(narrow), value, std::chars_format::fixed, 2);
    const std::size_t length = result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - narrow) : 0;
    wchar_t wide[sizeof(narrow)];
    for (std::size_t i = 0; i < length; ++i) {
        wide[i] = static_cast<wchar_t>(narrow[i]);
    }
    Store(key, {wide, length});
}

bool Packet::GetString(std::wstring_view key, std::wstring& out) const
{
    out.clear();
    const Entry* e = FindEntry(key);
    if (e == nullptr) {
        return false;
    }
    out.assign(ValueOf(*e));
    return true;
}

// The value in the ANSI code page, read the way the C runtime reads a decimal 64-bit
// integer: skip leading ' ', '\t', '\n', '\v', '\f', '\r', take one optional '+' or '-',
// then ASCII digits up to the first other byte; no digits give 0.
// Beyond the signed 64-bit range the result saturates: a longer digit string gives
// INT64_MAX, or INT64_MIN with a minus sign (never a wrapped-around small number,
// which could turn an absurd packet type into a valid one).
std::int64_t Packet::GetInt64(std::wstring_view key) const
{
    const Entry* e = FindEntry(key);
    if (e == nullptr) {
        return 0;
    }
    const std::wstring_view value = ValueOf(*e);
    // ASCII is the same in every ANSI code page: skip the conversion for it.
    std::string bytes;
    if (std::all_of(value.begin(), value.end(), [](wchar_t c) { return Unit(c) < 0x80; })) {
        bytes.reserve(value.size());
        for (const wchar_t c : value) {
            bytes.push_back(static_cast<char>(c));
        }
    } else {
        bytes = AnsiFromWide(value);
    }

    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < n && (bytes[i] == '+' || bytes[i] == '-')) {
        negative = bytes[i] == '-';
        ++i;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    bool saturated = false;
    for (; i < n && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(bytes[i] - '0');
        if (saturated || magnitude > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (saturated) {
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

std::vector<std::pair<std::wstring, std::wstring>> Packet::Entries() const
{
    std::vector<std::pair<std::wstring, std::wstring>> list;
    list.reserve(entries_.size());
    ForEachInOrder([&](const Entry& e) { list.emplace_back(KeyOf(e), ValueOf(e)); });
    return list;
}

}  // namespace agent
