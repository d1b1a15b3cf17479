// Live events (a device came online, a report or an answer arrived, an alert opened) for whoever
// listens: the page's live socket, tests. Publishing never blocks on a listener: listeners must
// only queue what they get.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace console {

class EventBus {
public:
    using Listener = std::function<void(const nlohmann::json& event)>;

    int Subscribe(Listener listener);
    void Unsubscribe(int id);
    // event: {"type": ..., ...}; delivered to every listener on the publishing thread, and handed
    // to the relay (when set) for the listeners of the other servers.
    void Publish(const nlohmann::json& event);

    // Several servers: the relay carries what is published here to the others, which hand it to
    // their listeners with Deliver (never to their relay, so nothing comes back).
    void SetRelay(Listener relay);
    void Deliver(const nlohmann::json& event);

private:
    std::mutex mutex_;
    int next_ = 1;
    std::unordered_map<int, Listener> listeners_;
    Listener relay_;
};

}  // namespace console
