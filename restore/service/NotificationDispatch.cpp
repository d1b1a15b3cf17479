#include "NotificationDispatch.h"

#include "CKZFileRestoreSrv.h"

namespace kzrestore {

// Without handlers for a type, the router answers with the verdict that changes nothing
// (deletions proceed, nothing is a held copy).
struct NotificationDispatch::State {
    CKZFileRestoreSrv& Service;
};

NotificationDispatch::NotificationDispatch(CKZFileRestoreSrv& service) : state_(new State{service})
{
    handlers_.Context = state_;
    handlers_.Reply = [](void* context, const NotificationReply& reply, std::size_t length) {
        static_cast<State*>(context)->Service.ReplyToDriver(reply, length);
    };
}

NotificationDispatch::~NotificationDispatch()
{
    delete state_;
}

}  // namespace kzrestore
