// A map that keeps at most a fixed number of entries, dropping the one used longest ago. Not
// thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace sysprobe {

template <typename Key, typename Value>
class BoundedCache {
public:
    explicit BoundedCache(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // The value stored under key (and marks it used), or nullptr.
    const Value* Find(const Key& key)
    {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    void Put(const Key& key, Value value)
    {
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    void Erase(const Key& key)
    {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        order_.erase(it->second);
        index_.erase(it);
    }

    std::size_t Size() const { return index_.size(); }

private:
    using Entry = std::pair<Key, Value>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace sysprobe
