#include "NotificationDispatch.h"

#include "CKZFileRestoreSrv.h"
#include "CaptureWin.h"
#include "DeleteCapture.h"
#include "RenameCapture.h"

namespace restore {

// What the capture handlers work on: the service's tables, locks and hold time, with the Win32
// seams. Built once the driver is connected; lives until the driver-message thread has ended.
struct NotificationDispatch::State {
    explicit State(CKZFileRestoreSrv& service)
        : Service(service),
          Files(service.WarningWriter()),
          Platform([&service](const DriverNotification& n) { return service.DosPathOf(n); },
                   [&service](const NotificationReply& reply, std::size_t length) {
                       service.ReplyToDriver(reply, length);
                   },
                   service.WarningWriter()),
          Capture{*service.HeldFileTable,
                  *service.DeleteCandidateTable,
                  service.HeldFileLock,
                  service.CandidateLock,
                  service.HoldMinutes,
                  Files,
                  Platform,
                  nullptr,
                  service.CleanupList.get()}
    {
    }

    CKZFileRestoreSrv& Service;
    restore::WinStoreFileOps Files;
    restore::WinCapturePlatform Platform;
    restore::CaptureContext Capture;
};

NotificationDispatch::NotificationDispatch(CKZFileRestoreSrv& service) : state_(new State(service))
{
    handlers_.Context = state_;
    handlers_.HandleDeleteNotification = [](void* context, const DriverNotification& n,
                                            NotificationType type) {
        restore::HandleDeleteNotification(static_cast<State*>(context)->Capture, n, type);
    };
    handlers_.AnswerHeldQuery = [](void* context, const DriverNotification& n) {
        restore::AnswerHeldQuery(static_cast<State*>(context)->Capture, n);
    };
    handlers_.HandleRenameNotice = [](void* context, const DriverNotification& n) {
        restore::HandleRenameNotice(static_cast<State*>(context)->Capture, n);
    };
    handlers_.Reply = [](void* context, const NotificationReply& reply, std::size_t length) {
        static_cast<State*>(context)->Service.ReplyToDriver(reply, length);
    };
}

NotificationDispatch::~NotificationDispatch()
{
    delete state_;
}

}  // namespace restore
