/*
 * Runs an engine's Scan or Fix on a worker thread and hands the result text to the agent's
 * callback, next to the text, path and registry helpers the engines share. Start records an
 * Operation and launches Run, which calls the engine and passes its text to Deliver. mutex_ guards
 * the operation list and orders a cancel against the decision to deliver. Cancelling only sets a
 * flag, so a superseded worker may still be running while the next one starts; JoinFinished
 * collects the threads later, and Release waits for all of them.
 */
#include "EngineBase.h"

#include "win/Registry.h"

namespace plugin {

void ScanReport::AddProblem(const Packet& problem)
{
    ++found_;
    // Past the limit only found_ grows: 250 problems give a "ProblemCount" of 250 and a list of
    // 200.
    if (problems_.size() < kMaxListed) {
        std::wstring text = problem.ToText();
        // Line ends are cut off so that the objects can be joined with ", " inside one list.
        while (!text.empty() && (text.back() == L'\n')) {
            text.pop_back();
        }
        problems_.push_back(text);
    }
}

void ScanReport::Set(const std::wstring& key, const std::wstring& value)
{
    summary_.SetString(key, SafeValue(value));
}

std::wstring ScanReport::ToText() const
{
    Packet result = summary_;
    std::wstring list = L"[";
    for (std::size_t i = 0; i < problems_.size(); ++i) {
        list += (i == 0 ? L"" : L", ") + problems_[i];
    }
    list += L"]";
    result.SetString(L"ProblemCount", std::to_wstring(found_));
    result.SetString(L"Problems", list);
    result.SetString(L"finished", L"scan");
    return result.ToText();
}

std::wstring FixResultText(FixOutcome outcome, const std::wstring& detail, const Packet& problem)
{
    // Indexed by the numeric value of FixOutcome, so the order here must match the enum's.
    static const wchar_t* const kNames[] = {L"fixed", L"not a problem", L"already gone", L"refused",
                                            L"failed"};
    Packet result;
    for (const auto& entry : problem.Entries()) {
        result.SetString(entry.first, SafeValue(entry.second));
    }
    result.SetString(L"Result", kNames[static_cast<int>(outcome)]);
    result.SetString(L"Detail", SafeValue(detail));
    result.SetString(L"finished", L"fix");
    return result.ToText();
}

EngineBase::~EngineBase()
{
    // Release() has joined every worker. Without it (the agent keeps its plug-ins to the end
    // of the process, whose other threads are gone by now) a joinable std::thread must not be
    // destroyed: that would call std::terminate and end the process with an abort.
    for (auto& operation : operations_) {
        if (operation->thread.joinable()) {
            operation->thread.detach();
        }
    }
}

void EngineBase::Start(EngineMode mode, std::wstring argument)
{
    try {
        // Must come before the lock below, because JoinFinished takes mutex_ itself and a
        // std::mutex cannot be locked twice by one thread. With false it takes only operations
        // that are done, so Start does not wait for a running one.
        JoinFinished(false);
        // Read now: the agent writes the callback and its context before each start.
        const Completion completion{EngineCompletionCallback, EngineCompletionContext};
        auto operation = std::make_unique<Operation>();
        operation->cancel = std::make_shared<CancelToken>();
        Operation* raw = operation.get();
        std::lock_guard<std::mutex> lock(mutex_);
        // One operation at a time: a new start supersedes whatever still runs.
        for (auto& running : operations_) {
            running->cancel->Cancel();
        }
        // The thread gets its own copies of the argument, the completion and the shared token. The
        // raw pointer stays valid because the Operation is kept until its thread has been joined.
        raw->thread = std::thread(&EngineBase::Run, this, mode, argument, completion, raw->cancel, raw);
        operations_.push_back(std::move(operation));
    } catch (...) {
        // No thread, no result: the caller hears nothing, as for a cancelled operation.
    }
}

void EngineBase::Cancel()
{
    try {
        // A worker that has not yet made its check in Deliver stays silent after this; one already
        // past it may still call back after Cancel returns.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& running : operations_) {
            running->cancel->Cancel();
        }
    } catch (...) {
    }
}

void EngineBase::Release()
{
    Cancel();
    try {
        JoinFinished(true);
    } catch (...) {
    }
}

void EngineBase::Run(EngineMode mode, const std::wstring& argument, Completion completion,
                     const std::shared_ptr<CancelToken>& cancel, Operation* operation)
{
    std::wstring text;
    try {
        if (mode == EngineMode::Scan) {
            text = Scan(*cancel);
        } else {
            text = Fix(Packet::Parse(argument), *cancel);
        }
    } catch (...) {
        // The fix result carries no problem entries here, as parsing the request may be what
        // threw.
        text = mode == EngineMode::Scan
                   ? std::wstring(L"{\"finished\": \"scan\", \"Error\": \"internal error\"}\n")
                   : FixResultText(FixOutcome::Failed, L"internal error", Packet());
    }
    try {
        Deliver(completion, cancel, text);
    } catch (...) {
    }
    // Set only after the callback has returned. Were it set earlier, a Start made from inside the
    // callback would find its own operation done and try to join its own thread.
    operation->done.store(true);
}

void EngineBase::Deliver(Completion completion, const std::shared_ptr<CancelToken>& cancel,
                         const std::wstring& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancel->IsCancelled() || completion.callback == nullptr) {
            return;
        }
    }
    // Not under the lock: the agent's callback may wait for a lock that a Cancel caller holds.
    completion.callback(completion.context, text);
}

void EngineBase::JoinFinished(bool all)
{
    // Operations are moved out under the lock but joined after it is released: a worker needs
    // mutex_ in Deliver, so joining while holding it would deadlock.
    std::vector<std::unique_ptr<Operation>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = operations_.begin(); it != operations_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = operations_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& operation : finished) {
        if (operation->thread.joinable()) {
            operation->thread.join();
        }
    }
}

std::wstring SafeValue(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c == L'"') {
            c = L'\'';
        }
    }
    while (!text.empty() && text.back() == L'\\') {
        text.pop_back();
    }
    return text;
}

std::wstring BackSlashes(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return text;
}

std::wstring FullPath(const std::wstring& path)
{
    if (path.empty()) {
        return std::wstring();
    }
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return std::wstring();
    }
    std::wstring out(needed, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), needed, &out[0], nullptr);
    // The size query counts the terminator, the filling call does not: C:\a gives needed 5, then
    // length 4. A length of needed or more means the path grew between the two calls.
    if (length == 0 || length >= needed) {
        return std::wstring();
    }
    out.resize(length);
    return out;
}

bool IsInside(const std::wstring& path, const std::wstring& folder)
{
    // The backslash must sit right after the folder's text, so C:\Temp2\x is not inside C:\Temp.
    // The folder itself, even written C:\Temp\, fails the size test. Deeper levels pass, so a
    // caller wanting direct children checks for further backslashes.
    if (folder.empty() || path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') {
        return false;
    }
    return EqualsNoCase(path.substr(0, folder.size()), folder);
}

bool FileExists(const std::wstring& path)
{
    if (path.empty()) {
        return false;
    }
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ExpandEnvironment(const std::wstring& text)
{
    DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) {
        return text;
    }
    std::wstring out(needed, L'\0');
    DWORD length = ExpandEnvironmentStringsW(text.c_str(), &out[0], needed);
    if (length == 0 || length > needed) {
        return text;
    }
    // Unlike GetFullPathNameW, this call counts the terminator on success too, hence the - 1.
    out.resize(length - 1);
    return out;
}

// The match is exact, so "hkcu" gives null as well; the engines' Fix methods refuse a request on
// null.
HKEY RootOf(const std::wstring& name)
{
    if (name == L"HKCU") {
        return HKEY_CURRENT_USER;
    }
    if (name == L"HKLM") {
        return HKEY_LOCAL_MACHINE;
    }
    return nullptr;
}

bool ReadString(HKEY key, const wchar_t* valueName, std::wstring& out)
{
    DWORD type = REG_NONE;
    if (kzwin::ReadString(key, valueName, out, &type) != ERROR_SUCCESS) {
        return false;
    }
    // Only REG_EXPAND_SZ is expanded; a percent sign in a REG_SZ value is returned as it stands.
    if (type == REG_EXPAND_SZ) {
        out = ExpandEnvironment(out);
    }
    return true;
}

}  // namespace plugin
