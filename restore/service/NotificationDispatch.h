// Connects the driver-message thread to the handlers of the driver's notifications.
#pragma once

#include "DriverProtocol.h"

namespace restore {

class CKZFileRestoreSrv;

class NotificationDispatch {
public:
    explicit NotificationDispatch(CKZFileRestoreSrv& service);
    ~NotificationDispatch();
    NotificationDispatch(const NotificationDispatch&) = delete;
    NotificationDispatch& operator=(const NotificationDispatch&) = delete;

    const NotificationHandlers& Handlers() const { return handlers_; }

private:
    struct State;
    State* state_;
    NotificationHandlers handlers_;
};

}  // namespace restore
