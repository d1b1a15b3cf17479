// Feeds arbitrary bytes as a notification buffer; the router must never read past it and
// must answer or drop every notification it does not hand on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DriverProtocol.h"

using namespace restore;

namespace {

struct Counts {
    int handled = 0;
    int replies = 0;
    std::size_t lastLength = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly the input's size, so ASan sees any read past the end.
    std::vector<std::uint8_t> buffer(data, data + size);
    Counts counts;
    NotificationHandlers handlers;
    handlers.Context = &counts;
    handlers.HandleDeleteNotification = [](void* c, const DriverNotification& n, NotificationType) {
        static_cast<Counts*>(c)->handled++;
        if (n.Path.size() > kNotificationBufferSize / 2) std::abort();
    };
    handlers.AnswerHeldQuery = [](void* c, const DriverNotification&) { static_cast<Counts*>(c)->handled++; };
    handlers.HandleRenameNotice = [](void* c, const DriverNotification&) {
        static_cast<Counts*>(c)->handled++;
    };
    handlers.Reply = [](void* c, const NotificationReply&, std::size_t length) {
        static_cast<Counts*>(c)->replies++;
        static_cast<Counts*>(c)->lastLength = length;
    };
    RouteResult result = RouteNotification(buffer.data(), buffer.size(), handlers);
    switch (result) {
        case RouteResult::Handled:
            if (counts.handled != 1 || counts.replies != 0) std::abort();
            break;
        case RouteResult::AnsweredSafe:
            if (counts.handled != 0 || counts.replies != 1 || counts.lastLength > kMaxReplyLength)
                std::abort();
            break;
        case RouteResult::Dropped:
            if (counts.handled != 0 || counts.replies != 0) std::abort();
            break;
    }
    return 0;
}
