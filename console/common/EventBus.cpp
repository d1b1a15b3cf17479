/*
 * Hands each published event to the local listeners first and then to one optional relay, while
 * Deliver serves the local listeners alone. Callbacks are copied under the mutex and called after
 * it is released.
 */
#include "console/EventBus.h"

#include <vector>

namespace console {

int EventBus::Subscribe(Listener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void EventBus::Unsubscribe(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(id);
}

void EventBus::Publish(const nlohmann::json& event)
{
    Deliver(event);
    Listener relay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        relay = relay_;
    }
    if (relay) relay(event);
}

void EventBus::SetRelay(Listener relay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = std::move(relay);
}

void EventBus::Deliver(const nlohmann::json& event)
{
    // Calling the copies without the lock lets a listener subscribe or unsubscribe from within its
    // callback. A listener removed meanwhile can still receive this event.
    std::vector<Listener> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy.reserve(listeners_.size());
        for (auto& [id, l] : listeners_) copy.push_back(l);
    }
    for (auto& l : copy) l(event);
}

}  // namespace console
