// One protocol packet: a hash table from wide-text key to wide-text value whose
// layout fixes the order of the entries in the packet text. The server relies on
// that order and on the reader's handling of malformed text, so both are exact.
// Free of <windows.h>: the codec also builds natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

class Packet {
public:
    // An empty packet with 17 bins.
    Packet();

    // A copy is an empty packet into which every entry of the source is put in the
    // source's iteration order, so within one bin its chain order is reversed.
    Packet(const Packet& other);
    Packet& operator=(const Packet& other);

    // A move hands over the table as it is (same layout, same write order); the
    // source is left empty with 17 bins. Containers of packets therefore never
    // reorder entries when they reallocate.
    Packet(Packet&& other) noexcept;
    Packet& operator=(Packet&& other) noexcept;

    ~Packet() = default;

    // Reads packet text. Never fails: malformed text yields whatever entries the
    // reader's rules produce.
    static Packet Parse(std::wstring_view text);

    // Stores the value with leading and trailing white space (Unicode White_Space)
    // removed. A present key keeps its place; a new one goes to the head of its bin.
    void SetString(std::wstring_view key, std::wstring_view value);
    // "%I64d": optional minus sign, no padding.
    void SetInt64(std::wstring_view key, std::int64_t value);
    // "%.2f": fixed notation, two decimals, '.' whatever the locale.
    void SetDouble(std::wstring_view key, double value);

    // Empties out, then copies the value into it if the key is present.
    [[nodiscard]] bool GetString(std::wstring_view key, std::wstring& out) const;
    // The value converted to the ANSI code page and read as a decimal integer (see
    // Packet.cpp for the exact rules, including values beyond the 64-bit range).
    std::int64_t GetInt64(std::wstring_view key) const;
    // Appends the objects of a list value ("[{...}, {...}]") to out; out is never
    // cleared and stays as it was when the value is not a list.
    void GetObjectList(std::wstring_view key, std::vector<Packet>& out) const;

    // The packet text: empty for an empty packet, else "{...}\n".
    std::wstring ToText() const;

    std::size_t Count() const { return entries_.size(); }
    std::uint32_t BinCount() const { return bins_.empty() ? 17u : static_cast<std::uint32_t>(bins_.size()); }
    // Key and value of every entry in iteration order (bins ascending, newest first
    // within a bin): the order ToText writes them in.
    std::vector<std::pair<std::wstring, std::wstring>> Entries() const;

    // Hash of a key: h = h * 33 + code unit, modulo 2^32.
    static std::uint32_t HashKey(std::wstring_view key);
    // First bin count of the growth sequence (17, 23, 29, 37, ...) not below minimum;
    // the sequence ends at 1073741827 (about 2^30).
    static std::uint32_t BinCountAtLeast(std::uint32_t minimum);

private:
    struct Entry {
        std::uint32_t hash;
        std::int32_t next;  // next entry of the chain, -1 at the tail
        std::uint32_t keyOffset;
        std::uint32_t keyLength;
        std::uint32_t valueOffset;
        std::uint32_t valueLength;
        std::uint32_t valueCapacity;  // room at valueOffset, for in-place replacement
    };

    std::wstring_view KeyOf(const Entry& e) const { return {text_.data() + e.keyOffset, e.keyLength}; }
    std::wstring_view ValueOf(const Entry& e) const { return {text_.data() + e.valueOffset, e.valueLength}; }
    // Where a key is: its entry (-1 when absent), its HashKey, and without an index the length
    // of the chain walked, with one its LookupHash.
    struct Lookup {
        std::int32_t entry = -1;
        std::uint32_t hash = 0;
        std::size_t chainLength = 0;
        std::uint32_t lookupHash = 0;
    };
    // The chains follow the key hash above, which a sender can make collide at will. Lookups
    // walk a chain only while every chain is short; once one grows long, the packet keeps an
    // index by a hash no sender can predict and finds every key through it. The chains then
    // only decide the order of the entries.
    static std::uint32_t LookupHash(std::wstring_view key);
    Lookup Find(std::wstring_view key) const;
    std::int32_t FindIndexed(std::wstring_view key, std::uint32_t lookupHash) const;
    const Entry* FindEntry(std::wstring_view key) const;
    void BuildIndex();
    void PlaceInIndex(std::int32_t entry);
    // Stores an already trimmed value.
    void Store(std::wstring_view key, std::wstring_view value);
    void Grow();
    void CompactText();
    void Reset();
    // Every entry in iteration order (the order ToText writes them in).
    template <typename Visit>
    void ForEachInOrder(Visit&& visit) const
    {
        for (const std::int32_t head : bins_) {
            for (std::int32_t i = head; i != -1; i = entries_[static_cast<std::size_t>(i)].next) {
                visit(entries_[static_cast<std::size_t>(i)]);
            }
        }
    }

    std::vector<std::int32_t> bins_;  // head entry of each chain, -1 when empty
    std::vector<Entry> entries_;
    // Open addressing over entries_ by LookupHash (a keyed hash with a secret per-process
    // key, so no sender can pick keys that pile up in it): entry index per slot, -1 when
    // free; a power of two in size, at most half full. Empty until some chain grows long.
    std::vector<std::int32_t> index_;
    std::vector<std::uint32_t> lookupHashes_;  // LookupHash of each entry while there is an index
    // Keys and values live in one buffer: a packet costs a handful of allocations
    // however many entries it has.
    std::wstring text_;
    std::size_t unusedText_ = 0;  // characters of replaced values no entry refers to
};

}  // namespace agent
