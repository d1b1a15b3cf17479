/*
 * Connects a table of handler callbacks to the capture functions. The constructor builds one State
 * from the service's tables, locks, hold time and driver channel, and stores its address as the
 * table's context. Each callback casts that context back to State and passes either its Capture to
 * a capture function or the reply to its Channel. The context is an owning raw pointer, so no
 * callback may run once the dispatch is destroyed.
 */
#include "NotificationDispatch.h"

#include "CaptureWin.h"
#include "DeleteCapture.h"
#include "DriverChannel.h"
#include "HeldObjectFiles.h"
#include "RenameCapture.h"

namespace restore {

// What the capture handlers work on: the service's tables, locks and hold time, with the Win32
// seams. Built once the driver is connected; lives until the driver-message thread has ended.
struct NotificationDispatch::State {
    // The lambdas given to Platform hold the channel by reference, so the channel must outlive
    // this State. They let the capture code resolve paths and send replies without using
    // DriverChannel itself.
    State(HeldFileTable& heldFiles, DeleteCandidateTable& candidates, StoreLock& heldFileLock,
          StoreLock& candidateLock, const std::atomic<std::uint32_t>& holdMinutes, CleanupList& cleanup,
          DriverChannel& channel, const std::function<void(const std::wstring&)>& warn)
        : Channel(channel),
          Files(warn),
          Platform([&channel](const DriverNotification& n) { return channel.DosPathOf(n); },
                   [&channel](const NotificationReply& reply, std::size_t length) {
                       channel.Reply(reply, length);
                   },
                   warn),
          Capture{heldFiles, candidates, heldFileLock, candidateLock, holdMinutes,
                  Files,     Platform,   nullptr,      &cleanup}
    {
    }

    DriverChannel& Channel;
    restore::WinStoreFileOps Files;
    restore::WinCapturePlatform Platform;
    // Has to stay declared after Files and Platform: members are built in declaration order, and
    // Capture is initialised from both.
    restore::CaptureContext Capture;
};

NotificationDispatch::NotificationDispatch(HeldFileTable& heldFiles, DeleteCandidateTable& candidates,
                                           StoreLock& heldFileLock, StoreLock& candidateLock,
                                           const std::atomic<std::uint32_t>& holdMinutes,
                                           CleanupList& cleanup, DriverChannel& channel,
                                           const std::function<void(const std::wstring&)>& warn)
    : state_(
          new State(heldFiles, candidates, heldFileLock, candidateLock, holdMinutes, cleanup, channel, warn))
{
    handlers_.Context = state_;
    // The lambdas capture nothing; all they work on arrives through the context argument, which
    // must be the pointer stored in handlers_.Context.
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
    // Goes straight to the channel, without the capture context, so a reply can be sent with no
    // capture function involved.
    handlers_.Reply = [](void* context, const NotificationReply& reply, std::size_t length) {
        static_cast<State*>(context)->Channel.Reply(reply, length);
    };
}

NotificationDispatch::~NotificationDispatch()
{
    // State is defined only in this source file, so the delete belongs here, where its destructor
    // is known.
    delete state_;
}

}  // namespace restore
