// Node storage for the held-file table: nodes come from large chunks and freed nodes are reused,
// so loading a database of many records costs a few allocations instead of one per record.
// A pool belongs to one table (copies of the table get a pool of their own) and is used under
// that table's lock like the table itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace restore {

class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // A slot of `size` bytes; the pool serves one size (the first asked for), others go to the heap.
    void* Allocate(std::size_t size)
    {
        if (slotSize_ == 0) {
            slotSize_ = RoundUp(size);
        }
        if (RoundUp(size) != slotSize_) {
            return ::operator new(size);
        }
        if (free_ != nullptr) {
            FreeSlot* const slot = free_;
            free_ = slot->Next;
            return slot;
        }
        if (left_ == 0) {
            Grow();
        }
        void* const slot = next_;
        next_ += slotSize_;
        --left_;
        return slot;
    }

    void Free(void* p, std::size_t size) noexcept
    {
        if (RoundUp(size) != slotSize_) {
            ::operator delete(p);
            return;
        }
        FreeSlot* const slot = static_cast<FreeSlot*>(p);
        slot->Next = free_;
        free_ = slot;
    }

private:
    struct FreeSlot {
        FreeSlot* Next;
    };
    // Slots are 8-aligned: enough for every node kind the pool serves (checked by the allocator).
    static constexpr std::size_t kAlign = 8;
    static constexpr std::size_t RoundUp(std::size_t size)
    {
        size = size < sizeof(FreeSlot) ? sizeof(FreeSlot) : size;
        return (size + kAlign - 1) / kAlign * kAlign;
    }
    void Grow()
    {
        // Chunks double from 64 slots to 16384, so small tables stay small.
        const std::size_t slots = chunks_.empty() ? 64 : std::min<std::size_t>(chunkSlots_ * 2, 16384);
        const std::size_t units =
            (slots * slotSize_ + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        chunks_.emplace_back(new std::max_align_t[units]);
        chunkSlots_ = slots;
        next_ = reinterpret_cast<unsigned char*>(chunks_.back().get());
        left_ = slots;
    }

    std::vector<std::unique_ptr<std::max_align_t[]>> chunks_;
    std::size_t slotSize_ = 0;
    std::size_t chunkSlots_ = 0;
    unsigned char* next_ = nullptr;
    std::size_t left_ = 0;
    FreeSlot* free_ = nullptr;
};

// Allocator over a shared NodePool for node-based containers: single objects from the pool,
// arrays from the heap.
template <typename T>
class PoolAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    PoolAllocator() : pool_(std::make_shared<NodePool>()) {}
    // No moving constructor: a container moved from keeps a pool it can go on using.
    PoolAllocator(const PoolAllocator&) noexcept = default;
    PoolAllocator& operator=(const PoolAllocator&) noexcept = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool_)
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= 8, "NodePool slots are 8-aligned");
        if (n == 1) {
            return static_cast<T*>(pool_->Allocate(sizeof(T)));
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n == 1) {
            pool_->Free(p, sizeof(T));
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    // A copied container gets a pool of its own.
    PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(); }

    template <typename U>
    bool operator==(const PoolAllocator<U>& other) const noexcept
    {
        return pool_ == other.pool_;
    }
    template <typename U>
    bool operator!=(const PoolAllocator<U>& other) const noexcept
    {
        return pool_ != other.pool_;
    }

private:
    template <typename U>
    friend class PoolAllocator;
    std::shared_ptr<NodePool> pool_;
};

}  // namespace restore
