/*
 * Shows the held files in a window and lets the user restore or release them and set the hold
 * time, through one UiClient. A listing from the service becomes rows_, ApplyView filters and
 * sorts that into view_, and the list control asks for cell text by index into view_. An index is
 * therefore only meaningful against the current view_. The listing that comes back with a restore
 * or release takes the same path. Actions call EnsureOpen first, so a lost connection is opened
 * again when it is next needed.
 */
#include "RestoreWindow.h"

#include "RestoreModel.h"
#include "win/UniqueResource.h"

#include <commctrl.h>
#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef WM_DPICHANGED
// The SDK headers define this message only for builds that target Windows 8.1 or later.
#define WM_DPICHANGED 0x02E0
#endif

namespace restore::ui {

namespace {

constexpr wchar_t kClassName[] = L"KZFileRestoreWindow";
constexpr wchar_t kTitle[] = L"KZ File Restore";

// These values are the child window ids. A control's id comes back in the low word of WM_COMMAND's
// wParam, where Handle switches on it.
enum ControlId : int {
    kHoldInfo = 100,
    kHoldLabel,
    kHoldEdit,
    kHoldSpin,
    kHoldSet,
    kFilterLabel,
    kFilterEdit,
    kList,
    kEmpty,
    kRestore,
    kRelease,
    kRefresh,
    kStatus,
};

constexpr UINT_PTR kAnnounceTimer = 1;
// Another UI program clears "Global\KZFileRestoreUI" when it closes; set it again this often.
constexpr UINT kAnnounceMs = 2000;

struct ColumnSpec {
    const wchar_t* Title;
    int Width;  // at 96 DPI
    int Format;
};
// The order is fixed in two more places: a clicked column's index is cast to SortColumn, and
// OnNotify picks the cell text by the same index.
constexpr ColumnSpec kColumns[] = {
    {L"Name", 200, LVCFMT_LEFT},
    {L"Original folder", 280, LVCFMT_LEFT},
    {L"Size", 90, LVCFMT_RIGHT},
    {L"Modified", 150, LVCFMT_LEFT},
};

// Returns null when the running Windows lacks the function, so callers must test the result. The
// module is already loaded and its reference count is not raised, so there is nothing to free.
template <typename Fn>
Fn LoadUser32(const char* name)
{
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// Tries the window's own DPI, then the screen's, then 96, so the result is never 0 and can be
// divided by. A null window asks for the screen's value directly.
UINT DpiOf(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpi = LoadUser32<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpi != nullptr && window != nullptr) {
        if (const UINT dpi = getDpi(window); dpi != 0) {
            return dpi;
        }
    }
    const kzwin::UniqueScreenDc dc(GetDC(nullptr));
    const int dpi = dc ? GetDeviceCaps(dc.get(), LOGPIXELSX) : 0;
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The caller owns the returned font. Null means that the metrics could not be read or the font
// could not be made.
HFONT MessageFontFor(UINT dpi)
{
    using SpiForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    static const auto spiForDpi = LoadUser32<SpiForDpiFn>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (spiForDpi != nullptr && spiForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        return CreateFontIndirectW(&metrics.lfMessageFont);
    }
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return nullptr;
    }
    // The system metrics are for the system DPI; scale them to this monitor's.
    const UINT systemDpi = DpiOf(nullptr);
    // With a system DPI of 96, a height of -12 becomes -18 for a monitor at 144.
    metrics.lfMessageFont.lfHeight =
        MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(systemDpi));
    return CreateFontIndirectW(&metrics.lfMessageFont);
}

std::wstring Plural(std::size_t n, const wchar_t* one, const wchar_t* many)
{
    return std::to_wstring(n) + L" " + (n == 1 ? one : many);
}

// Holds the window's controls, its connection and its rows. The window keeps a plain pointer to
// this object, so the object must stay at its address and outlive the window.
class RestoreWindow {
public:
    explicit RestoreWindow(HINSTANCE instance) : instance_(instance) {}

    bool Create(int show);
    int Run();

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    void ApplyDpi(UINT dpi);
    int Scale(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }
    void Layout();
    bool TranslateKey(MSG* msg);

    bool EnsureOpen(bool report);
    void Refresh(bool reportErrors);
    void ApplyView();
    void ShowRows(const std::vector<HeldItem>& items);
    // Returns copies, so the result stays valid while an action replaces rows_ and view_.
    std::vector<HeldItem> Selected() const;
    void RestoreSelected();
    void ReleaseSelected();
    void SetHoldTime();
    void ShowHoldTime();
    void UpdateStatus();
    void UpdateSortArrows();
    void OnNotify(NMHDR* header, LRESULT* result);
    void Error(const std::wstring& text, UINT icon = MB_ICONERROR);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND holdInfo_ = nullptr, holdLabel_ = nullptr, holdEdit_ = nullptr, holdSpin_ = nullptr,
         holdSet_ = nullptr;
    HWND filterLabel_ = nullptr, filter_ = nullptr, list_ = nullptr, empty_ = nullptr;
    HWND restore_ = nullptr, release_ = nullptr, refresh_ = nullptr, status_ = nullptr;
    kzwin::UniqueFont font_;  // outlives the controls using it: this object outlives the window
    UINT dpi_ = 96;

    UiClient client_;
    std::wstring serviceError_;  // why the list is empty when the service cannot be reached
    std::uint32_t holdMinutes_ = 0;
    // Once set it stays set, so after a later failure the last known hold time remains on show.
    bool holdKnown_ = false;
    std::vector<HeldRow> rows_;  // everything held
    std::vector<HeldRow> view_;  // filtered and sorted, as the list view shows it
    SortColumn sortColumn_ = SortColumn::Name;
    bool sortAscending_ = true;
    std::wstring cellText_;  // backs the text handed to the list view
};

bool RestoreWindow::Create(int show)
{
    INITCOMMONCONTROLSEX icc{
        sizeof icc, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance_;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0) {
        return false;
    }
    // Scale needs a DPI before there is a window to ask. At 144 the width of 820 becomes 1230.
    // WM_CREATE then replaces this with the window's own value.
    dpi_ = DpiOf(nullptr);
    // Passing this object as the last argument is how Proc gets hold of it. WM_CREATE is handled
    // inside this call, so the controls exist once it returns.
    window_ = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                              CW_USEDEFAULT, Scale(820), Scale(500), nullptr, nullptr, instance_, this);
    if (window_ == nullptr) {
        return false;
    }
    ShowWindow(window_, show);
    UpdateWindow(window_);
    // Loaded only after the window is on screen, so a slow service does not delay its appearance
    // and an error box has a visible owner.
    Refresh(true);
    SetFocus(list_);
    return true;
}

int RestoreWindow::Run()
{
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both must end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // This must come before IsDialogMessageW, which would otherwise use up Enter and Escape
        // for its own dialog handling.
        if (TranslateKey(&msg)) {
            continue;
        }
        if (IsDialogMessageW(window_, &msg)) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

// Ties the window to its object. WM_NCCREATE carries the pointer given to CreateWindowExW, and
// later messages read it back from the window's user data.
LRESULT CALLBACK RestoreWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    RestoreWindow* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<RestoreWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // CreateWindowExW has not returned yet, but the WM_CREATE handler already uses window_ as
        // the parent of the controls.
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<RestoreWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, when no pointer is stored yet.
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT RestoreWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_CREATE:
            // Set before ApplyDpi, which then sees the same old and new value and takes the column
            // widths from the table instead of rescaling them.
            dpi_ = DpiOf(window_);
            CreateControls();
            ApplyDpi(dpi_);
            SetTimer(window_, kAnnounceTimer, kAnnounceMs, nullptr);
            return 0;
        case WM_SIZE:
            Layout();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMinTrackSize.x = Scale(560);
            info->ptMinTrackSize.y = Scale(300);
            return 0;
        }
        case WM_DPICHANGED: {
            // The new DPI is applied before the resize, so that the Layout run by the resulting
            // WM_SIZE already scales with it.
            ApplyDpi(HIWORD(wParam));
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_TIMER:
            if (wParam == kAnnounceTimer) {
                client_.AnnouncePresence();
            }
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kRestore:
                    RestoreSelected();
                    return 0;
                case kRelease:
                    ReleaseSelected();
                    return 0;
                case kRefresh:
                    Refresh(true);
                    return 0;
                case kHoldSet:
                    SetHoldTime();
                    return 0;
                case kFilterEdit:
                    // The edit control also sends notifications for focus and redrawing. Only a
                    // change of text calls for a new view.
                    if (HIWORD(wParam) == EN_CHANGE) {
                        ApplyView();
                    }
                    return 0;
                default:
                    break;
            }
            break;
        case WM_NOTIFY: {
            LRESULT result = 0;
            OnNotify(reinterpret_cast<NMHDR*>(lParam), &result);
            return result;
        }
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lParam) == empty_) {
                // The empty-state text sits where the list would be, on the list's background.
                SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
                SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_GRAYTEXT));
                // The returned brush paints the label's background. It belongs to the system and
                // must not be deleted.
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        case WM_DESTROY:
            KillTimer(window_, kAnnounceTimer);
            client_.Close();
            // Makes GetMessageW return 0, which ends Run with exit code 0.
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

// Creation order is also the tab order, and a label's access key moves the focus to the control
// after it. Each label therefore has to be created just before its edit. The sizes are 0 here
// because Layout sets them.
void RestoreWindow::CreateControls()
{
    auto make = [this](DWORD exStyle, const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        return CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    };
    holdInfo_ = make(0, WC_STATICW, L"", SS_LEFT | SS_NOPREFIX, kHoldInfo);
    holdLabel_ = make(0, WC_STATICW, L"&Hold time (minutes):", SS_RIGHT, kHoldLabel);
    holdEdit_ =
        make(WS_EX_CLIENTEDGE, WC_EDITW, L"", WS_TABSTOP | ES_NUMBER | ES_RIGHT | ES_AUTOHSCROLL, kHoldEdit);
    // UDS_SETBUDDYINT makes the arrows write their number into the edit next to them.
    // UDS_NOTHOUSANDS keeps separators out of that text, which ParseHoldMinutes would refuse.
    holdSpin_ = make(0, UPDOWN_CLASSW, L"",
                     UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, kHoldSpin);
    SendMessageW(holdSpin_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(holdEdit_), 0);
    SendMessageW(holdSpin_, UDM_SETRANGE32, kMinHoldMinutes, kMaxHoldMinutes);
    // Restricts typing to two characters, so kMaxHoldMinutes has to fit in two digits for the user
    // to be able to enter it.
    SendMessageW(holdEdit_, EM_SETLIMITTEXT, 2, 0);
    holdSet_ = make(0, WC_BUTTONW, L"&Set", WS_TABSTOP | BS_PUSHBUTTON, kHoldSet);
    filterLabel_ = make(0, WC_STATICW, L"Fil&ter:", SS_LEFT, kFilterLabel);
    filter_ = make(WS_EX_CLIENTEDGE, WC_EDITW, L"", WS_TABSTOP | ES_AUTOHSCROLL, kFilterEdit);
    SendMessageW(filter_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Name or folder (Ctrl+F)"));
    // With LVS_OWNERDATA the control stores a row count and selection by index but no rows. Text
    // comes from LVN_GETDISPINFOW, and ApplyView has to move the selection itself when rows change
    // places.
    list_ = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                 WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDATA, kList);
    ListView_SetExtendedListViewStyle(list_, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_LABELTIP);
    SetWindowTheme(list_, L"Explorer", nullptr);
    // Shares the list's place; ApplyView shows one of the two and hides the other.
    empty_ = make(0, WC_STATICW, L"", SS_CENTER | SS_NOPREFIX, kEmpty);
    ShowWindow(empty_, SW_HIDE);
    restore_ = make(0, WC_BUTTONW, L"&Restore", WS_TABSTOP | BS_PUSHBUTTON, kRestore);
    release_ = make(0, WC_BUTTONW, L"Re&lease...", WS_TABSTOP | BS_PUSHBUTTON, kRelease);
    refresh_ = make(0, WC_BUTTONW, L"Re&fresh", WS_TABSTOP | BS_PUSHBUTTON, kRefresh);
    status_ = make(0, STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, kStatus);

    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
        column.pszText = const_cast<wchar_t*>(kColumns[i].Title);
        column.cx = kColumns[i].Width;
        column.fmt = kColumns[i].Format;
        column.iSubItem = i;
        ListView_InsertColumn(list_, i, &column);
    }
    UpdateSortArrows();
}

// Called once from WM_CREATE and again when the window's DPI changes. It sets the font and column
// widths and finishes with Layout for the positions.
void RestoreWindow::ApplyDpi(UINT dpi)
{
    const UINT old = dpi_;
    dpi_ = dpi;
    // The controls are switched to the new font before font_ is replaced, which releases the old
    // one. The other way round they would hold a deleted font for a while. If no new font can be
    // made, the old one stays in use.
    kzwin::UniqueFont font(MessageFontFor(dpi));
    if (font) {
        for (HWND child : {holdInfo_, holdLabel_, holdEdit_, holdSet_, filterLabel_, filter_, list_, empty_,
                           restore_, release_, refresh_, status_}) {
            SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
        }
        font_ = std::move(font);
    }
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        // Scales the current width, so columns the user has resized keep their proportions: 250
        // pixels at 96 become 375 at 144.
        const int width = ListView_GetColumnWidth(list_, i);
        ListView_SetColumnWidth(list_, i,
                                MulDiv(width, static_cast<int>(dpi), static_cast<int>(old == 0 ? 96 : old)));
    }
    if (old == dpi) {
        // First call: the widths above are the 96-DPI ones.
        for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
            ListView_SetColumnWidth(list_, i, Scale(kColumns[i].Width));
        }
    }
    Layout();
}

void RestoreWindow::Layout()
{
    // There is nothing to place until CreateControls has made the list.
    if (list_ == nullptr) {
        return;
    }
    RECT client;
    GetClientRect(window_, &client);
    // The status bar places itself when it gets WM_SIZE, so its height is measured only after
    // this.
    SendMessageW(status_, WM_SIZE, 0, 0);
    RECT statusRect;
    GetWindowRect(status_, &statusRect);
    const int statusHeight = statusRect.bottom - statusRect.top;

    const int margin = Scale(10), gap = Scale(8), rowHeight = Scale(24), buttonWidth = Scale(96);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;

    // Top row: what the hold time means on the left, the setting on the right.
    const int setWidth = Scale(64), editWidth = Scale(56), labelWidth = Scale(140);
    // Placed from the right edge towards the left. At 96 DPI and a width of 820, Set is at 746,
    // the edit at 682 and the label at 534, which leaves 516 pixels for the text on the left.
    int x = width - margin - setWidth;
    MoveWindow(holdSet_, x, margin, setWidth, rowHeight, TRUE);
    x -= gap + editWidth;
    MoveWindow(holdEdit_, x, margin, editWidth, rowHeight, TRUE);
    // Moving the edit does not move its arrows. Attaching them again puts them back at its right
    // edge.
    SendMessageW(holdSpin_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(holdEdit_), 0);
    x -= gap + labelWidth;
    MoveWindow(holdLabel_, x, margin + Scale(4), labelWidth, rowHeight - Scale(4), TRUE);
    MoveWindow(holdInfo_, margin, margin - Scale(2), std::max(0, x - gap - margin), Scale(34), TRUE);

    // Filter row.
    const int filterTop = margin + Scale(40);
    const int filterLabelWidth = Scale(44);
    MoveWindow(filterLabel_, margin, filterTop + Scale(4), filterLabelWidth, rowHeight - Scale(4), TRUE);
    MoveWindow(filter_, margin + filterLabelWidth, filterTop,
               std::min(Scale(320), width - 2 * margin - filterLabelWidth), rowHeight, TRUE);

    // Buttons above the status bar, the list in between.
    const int buttonTop = height - statusHeight - margin - Scale(28);
    int bx = margin;
    for (HWND button : {restore_, release_, refresh_}) {
        MoveWindow(button, bx, buttonTop, buttonWidth, Scale(28), TRUE);
        bx += buttonWidth + gap;
    }
    const int listTop = filterTop + rowHeight + gap;
    // The list takes the height that is left. At 96 DPI with a client height of 400 and a 22-pixel
    // status bar, the buttons start at 340 and the list at 82, giving 340 - 8 - 82 = 250. The
    // lower bound of 0 guards against a negative height in a very small window.
    const int listHeight = std::max(0, buttonTop - gap - listTop);
    MoveWindow(list_, margin, listTop, width - 2 * margin, listHeight, TRUE);
    MoveWindow(empty_, margin, listTop, width - 2 * margin, listHeight, TRUE);
    // Centre the empty-state text vertically by padding from the top.
    InvalidateRect(empty_, nullptr, TRUE);
}

// Returns true when the key was dealt with and must go no further. Alt combinations arrive as
// WM_SYSKEYDOWN, so they pass through to IsDialogMessageW, which handles the access keys.
bool RestoreWindow::TranslateKey(MSG* msg)
{
    if (msg->message != WM_KEYDOWN) {
        return false;
    }
    const HWND focus = GetFocus();
    const bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    switch (msg->wParam) {
        case VK_F5:
            Refresh(true);
            return true;
        case 'F':
            if (ctrl) {
                SetFocus(filter_);
                // Selects the old filter text, so that typing replaces it.
                SendMessageW(filter_, EM_SETSEL, 0, -1);
                return true;
            }
            return false;
        // The meaning of Enter depends on the focus: restore from the list, set from the hold time
        // box, move on from the filter.
        case VK_RETURN:
            if (focus == list_) {
                RestoreSelected();
                return true;
            }
            if (focus == holdEdit_) {
                SetHoldTime();
                return true;
            }
            if (focus == filter_) {
                // Enter in the filter box goes to the matches.
                SetFocus(list_);
                // An existing selection is left alone; only without one is the first match
                // selected.
                if (!view_.empty() && ListView_GetSelectedCount(list_) == 0) {
                    ListView_SetItemState(list_, 0, LVIS_SELECTED | LVIS_FOCUSED,
                                          LVIS_SELECTED | LVIS_FOCUSED);
                }
                return true;
            }
            if (focus == restore_ || focus == release_ || focus == refresh_ || focus == holdSet_) {
                // Sends the same WM_COMMAND as a mouse click, so the action runs through Handle as
                // usual.
                SendMessageW(focus, BM_CLICK, 0, 0);
                return true;
            }
            return false;
        // Limited to the list, because in the edit boxes Delete has to remove a character.
        case VK_DELETE:
            if (focus == list_) {
                ReleaseSelected();
                return true;
            }
            return false;
        case VK_ESCAPE:
            // Clearing the box raises EN_CHANGE, which rebuilds the view. With the box already
            // empty, Escape is passed on.
            if (focus == filter_ && GetWindowTextLengthW(filter_) > 0) {
                SetWindowTextW(filter_, L"");
                return true;
            }
            return false;
        default:
            return false;
    }
}

void RestoreWindow::Error(const std::wstring& text, UINT icon)
{
    MessageBoxW(window_, text.c_str(), kTitle, MB_OK | icon);
}

// Has to succeed before the service is asked for anything. The reason for a failure is kept in
// serviceError_ even when report is false, so the empty list can still explain itself.
bool RestoreWindow::EnsureOpen(bool report)
{
    if (client_.IsOpen()) {
        return true;
    }
    UiStatus status = client_.Open();
    if (!status) {
        serviceError_ = status.Message;
        if (report) {
            Error(status.Message);
        }
        return false;
    }
    serviceError_.clear();
    return true;
}

// Reads the hold time and the listing again and redraws both. With reportErrors false a failure
// appears only in the window's own text, for callers that have already shown a message box.
void RestoreWindow::Refresh(bool reportErrors)
{
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    std::vector<HeldItem> items;
    if (EnsureOpen(reportErrors)) {
        std::uint32_t minutes = 0;
        UiStatus status = client_.GetHoldMinutes(&minutes);
        // One status covers both calls: the listing is only requested when the hold time was read,
        // and the check below handles whichever failed.
        if (status) {
            holdMinutes_ = minutes;
            holdKnown_ = true;
            status = client_.List(&items);
        }
        if (!status) {
            serviceError_ = status.Message;
            items.clear();
            // Closing makes IsOpen false, so the next EnsureOpen connects afresh. After other
            // errors the connection is kept.
            if (status.Error == UiError::ServiceNotRunning) {
                client_.Close();
            }
            if (reportErrors) {
                Error(status.Message);
            }
        } else {
            serviceError_.clear();
        }
    }
    // Comes after the listing, because the text includes the number of skipped entries.
    ShowHoldTime();
    ShowRows(items);
    SetCursor(previous);
}

void RestoreWindow::ShowRows(const std::vector<HeldItem>& items)
{
    // Only rows_ changes here. view_ has to stay as it is until ApplyView has read the selection,
    // which still refers to the old view.
    rows_ = MakeRows(items);
    ApplyView();
}

// Rebuilds view_ from rows_ after a new listing, a filter change or a sort, then brings the list,
// the empty-state text and the status bar into line with it.
void RestoreWindow::ApplyView()
{
    // Keep what was selected selected, by held path.
    std::set<std::wstring> selected;
    for (const auto& item : Selected()) {
        selected.insert(item.HeldPath);
    }
    // The buffer has one more place for the terminator that GetWindowTextW writes: "doc" needs 4
    // characters and is cut back to 3 afterwards.
    const int length = GetWindowTextLengthW(filter_);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(filter_, &text[0], length + 1);
    text.resize(static_cast<std::size_t>(length));

    view_ = FilterRows(rows_, text);
    SortRows(&view_, sortColumn_, sortAscending_);
    ListView_SetItemCountEx(list_, static_cast<int>(view_.size()), 0);
    // Index -1 addresses the whole list. The old selection marks positions that may now hold other
    // files, so it is cleared before the remembered files are selected at their new places.
    ListView_SetItemState(list_, -1, 0, LVIS_SELECTED);
    for (std::size_t i = 0; i < view_.size(); ++i) {
        if (selected.count(view_[i].Item.HeldPath) != 0) {
            ListView_SetItemState(list_, static_cast<int>(i), LVIS_SELECTED, LVIS_SELECTED);
        }
    }
    InvalidateRect(list_, nullptr, TRUE);

    std::wstring emptyText;
    // The order sets the priority: a service error hides the other reasons, and "no match" is only
    // claimed when something is held.
    if (!serviceError_.empty()) {
        emptyText = serviceError_ + L"\n\nPress F5 to try again.";
    } else if (rows_.empty()) {
        emptyText =
            L"No deleted files are being held.\n\nFiles deleted for good are kept here for a while, so that "
            L"they can be restored.";
    } else if (view_.empty()) {
        emptyText = L"No held file matches \"" + text + L"\".";
    }
    if (!emptyText.empty()) {
        // Some blank lines put the text in the middle of the list's place.
        SetWindowTextW(empty_, (L"\n\n\n\n" + emptyText).c_str());
    }
    const bool showEmpty = !emptyText.empty();
    // Read before the list is hidden. A hidden list cannot usefully keep the focus, so it goes to
    // the filter box and the keyboard keeps working.
    const bool focusWasList = GetFocus() == list_;
    ShowWindow(list_, showEmpty ? SW_HIDE : SW_SHOW);
    ShowWindow(empty_, showEmpty ? SW_SHOW : SW_HIDE);
    if (focusWasList && showEmpty) {
        SetFocus(filter_);
    }
    UpdateStatus();
}

std::vector<HeldItem> RestoreWindow::Selected() const
{
    std::vector<HeldItem> items;
    if (list_ == nullptr) {
        return items;
    }
    for (int i = ListView_GetNextItem(list_, -1, LVNI_SELECTED); i >= 0;
         i = ListView_GetNextItem(list_, i, LVNI_SELECTED)) {
        // Guards against an index that the current view_ does not have.
        if (static_cast<std::size_t>(i) < view_.size()) {
            items.push_back(view_[static_cast<std::size_t>(i)].Item);
        }
    }
    return items;
}

// Restores the selected files in one request and then tells the user where each one went. Reached
// from the button, Enter in the list and a double-click.
void RestoreWindow::RestoreSelected()
{
    const auto items = Selected();
    if (items.empty()) {
        Error(L"Select the files to restore first.", MB_ICONINFORMATION);
        return;
    }
    if (!EnsureOpen(true)) {
        return;
    }
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    ActionReport report;
    UiStatus status = RestoreItems(client_, items, &report);
    SetCursor(previous);
    // The request failed as a whole, so there is no result per file. The refresh is silent because
    // the error has just been shown.
    if (!status) {
        Error(L"The files were not restored.\n\n" + status.Message);
        Refresh(false);
        return;
    }
    // Uses the listing that came with the answer, which saves asking the service again.
    ShowRows(report.ListingAfter);
    std::wstring text;
    if (!report.Restored.empty()) {
        text = Plural(report.Restored.size(), L"file is", L"files are") + L" back:\n";
        std::set<std::wstring> folders;
        for (const auto& r : report.Restored) {
            text += L"\n    " + r.Where;
            // A different path means the original name was occupied, so the user has to be told
            // the new one.
            if (r.Where != r.Item.FormerPath) {
                text += L"\n        (" + FileNameOf(r.Item.FormerPath) +
                        L" was taken, so it got this name beside it)";
            }
            folders.insert(FolderOf(r.Where));
        }
        // The set holds each folder once. With at least one restored file it cannot be empty, so
        // begin() is valid.
        text += folders.size() == 1 ? L"\n\nLook in the folder " + *folders.begin() + L"."
                                    : std::wstring(L"\n\nLook in the folders named above.");
    }
    if (!report.Failed.empty()) {
        text += std::wstring(text.empty() ? L"" : L"\n\n") +
                Plural(report.Failed.size(), L"file was", L"files were") + L" not restored:\n";
        for (const auto& [item, why] : report.Failed) {
            text += L"\n    " + item.FormerPath + L": " + why;
        }
    }
    MessageBoxW(window_, text.c_str(), kTitle,
                MB_OK | (report.Failed.empty() ? MB_ICONINFORMATION : MB_ICONWARNING));
}

void RestoreWindow::ReleaseSelected()
{
    const auto items = Selected();
    if (items.empty()) {
        Error(L"Select the files to release first.", MB_ICONINFORMATION);
        return;
    }
    std::wstring question = items.size() == 1
                                ? L"Delete \"" + FileNameOf(items[0].FormerPath) + L"\" for good?"
                                : L"Delete these " + std::to_wstring(items.size()) + L" files for good?";
    // Names at most ten files to keep the box on the screen. With 12 selected it lists 10 and adds
    // "... and 2 more".
    for (std::size_t i = 0; i < items.size() && i < 10; ++i) {
        question += L"\n    " + items[i].FormerPath;
    }
    if (items.size() > 10) {
        question += L"\n    ... and " + std::to_wstring(items.size() - 10) + L" more";
    }
    question += L"\n\nReleased files cannot be restored afterwards.";
    // "No" is the default button, so a hasty Enter does not delete anything.
    if (MessageBoxW(window_, question.c_str(), kTitle, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
        return;
    }
    if (!EnsureOpen(true)) {
        return;
    }
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    ActionReport report;
    UiStatus status = ReleaseItems(client_, items, &report);
    SetCursor(previous);
    if (!status) {
        Error(L"The files were not released.\n\n" + status.Message);
        Refresh(false);
        return;
    }
    ShowRows(report.ListingAfter);
    if (!report.Failed.empty()) {
        std::wstring text = Plural(report.Failed.size(), L"file was", L"files were") + L" not released:\n";
        for (const auto& [item, why] : report.Failed) {
            text += L"\n    " + item.FormerPath + L": " + why;
        }
        Error(text, MB_ICONWARNING);
    }
    // Must follow ShowRows, whose UpdateStatus would overwrite this text. The temporary string
    // lives until SendMessageW has returned.
    SendMessageW(status_, SB_SETTEXTW, 0,
                 reinterpret_cast<LPARAM>((L"Released " + Plural(report.Released.size(), L"file", L"files") +
                                           L". They are deleted for good once this window is closed.")
                                              .c_str()));
}

void RestoreWindow::SetHoldTime()
{
    const int length = GetWindowTextLengthW(holdEdit_);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(holdEdit_, &text[0], length + 1);
    text.resize(static_cast<std::size_t>(length));
    std::uint32_t minutes = 0;
    // Checked before the service is contacted, and the focus goes back to the box so that the
    // entry can be corrected.
    if (!ParseHoldMinutes(text, &minutes)) {
        Error(L"The hold time must be a whole number of minutes from " + std::to_wstring(kMinHoldMinutes) +
                  L" to " + std::to_wstring(kMaxHoldMinutes) + L".",
              MB_ICONWARNING);
        SetFocus(holdEdit_);
        return;
    }
    if (!EnsureOpen(true)) {
        return;
    }
    UiStatus status = client_.SetHoldMinutes(minutes);
    std::uint32_t now = 0;
    if (status) {
        // Shows the value the service reports after the change, not the one that was typed.
        status = client_.GetHoldMinutes(&now);
    }
    if (!status) {
        Error(L"The hold time was not changed.\n\n" + status.Message);
        return;
    }
    holdMinutes_ = now;
    holdKnown_ = true;
    ShowHoldTime();
    SendMessageW(status_, SB_SETTEXTW, 0,
                 reinterpret_cast<LPARAM>((L"Hold time set to " + Plural(now, L"minute", L"minutes") +
                                           L"; it applies to files deleted from now on.")
                                              .c_str()));
}

void RestoreWindow::ShowHoldTime()
{
    std::wstring info;
    if (holdKnown_) {
        info = L"Deleted files are kept for " + Plural(holdMinutes_, L"minute", L"minutes") +
               L" before they are deleted for good. While this window is open, nothing is deleted.";
        if (client_.Skipped() != 0) {
            // Entries of the listing that name no held copy on a local drive are not shown.
            info += L" " + Plural(client_.Skipped(), L"listed entry was", L"listed entries were") +
                    L" skipped: they do not name a held file on a local drive.";
        }
        // Replaces whatever is in the box, including a number typed but not yet set.
        SetWindowTextW(holdEdit_, std::to_wstring(holdMinutes_).c_str());
    } else {
        info = L"The hold time is not known: the file-restore service cannot be reached.";
    }
    SetWindowTextW(holdInfo_, info.c_str());
}

// Rebuilds the status text and enables Restore and Release only with a selection. With a filter
// and 2 rows selected it reads like "3 of 12 held files shown, 2 selected".
void RestoreWindow::UpdateStatus()
{
    std::wstring text;
    if (!serviceError_.empty()) {
        text = L"Not connected to the file-restore service";
    } else if (view_.size() == rows_.size()) {
        text = Plural(rows_.size(), L"file held", L"files held");
    } else {
        text = std::to_wstring(view_.size()) + L" of " + Plural(rows_.size(), L"held file", L"held files") +
               L" shown";
    }
    const UINT selected = list_ != nullptr ? ListView_GetSelectedCount(list_) : 0;
    if (selected > 0) {
        text += L", " + std::to_wstring(selected) + L" selected";
    }
    SendMessageW(status_, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text.c_str()));
    EnableWindow(restore_, selected > 0);
    EnableWindow(release_, selected > 0);
}

void RestoreWindow::UpdateSortArrows()
{
    HWND header = ListView_GetHeader(list_);
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        HDITEMW item{};
        item.mask = HDI_FORMAT;
        // The current format is read first and only the arrow bits are changed. Writing a fresh
        // value would lose the column's alignment.
        Header_GetItem(header, i, &item);
        item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
        if (i == static_cast<int>(sortColumn_)) {
            item.fmt |= sortAscending_ ? HDF_SORTUP : HDF_SORTDOWN;
        }
        Header_SetItem(header, i, &item);
    }
}

void RestoreWindow::OnNotify(NMHDR* header, LRESULT* result)
{
    if (header->hwndFrom != list_) {
        return;
    }
    switch (header->code) {
        case LVN_GETDISPINFOW: {
            auto* info = reinterpret_cast<NMLVDISPINFOW*>(header);
            const auto index = static_cast<std::size_t>(info->item.iItem);
            // The cast turns a negative index into a very large number, so this one comparison
            // rejects it as well as an index past the end.
            if (index >= view_.size() || (info->item.mask & LVIF_TEXT) == 0) {
                return;
            }
            const HeldRow& row = view_[index];
            switch (info->item.iSubItem) {
                case 0:
                    cellText_ = row.Name;
                    break;
                case 1:
                    cellText_ = row.Folder;
                    break;
                case 2:
                    cellText_ = FormatSize(row.Item);
                    break;
                default:
                    cellText_ = FormatModified(row, false);
                    break;
            }
            // Copies into the control's own buffer and cuts the text to its size, terminator
            // included.
            lstrcpynW(info->item.pszText, cellText_.c_str(), info->item.cchTextMax);
            return;
        }
        case LVN_ODFINDITEMW: {
            // Typing a name's first letters in the list selects it.
            auto* find = reinterpret_cast<NMLVFINDITEMW*>(header);
            *result = -1;
            if ((find->lvfi.flags & (LVFI_STRING | LVFI_PARTIAL)) == 0 || find->lvfi.psz == nullptr) {
                return;
            }
            const std::wstring prefix = find->lvfi.psz;
            const std::size_t n = view_.size();
            for (std::size_t k = 0; k < n; ++k) {
                // Starts at iStart and wraps round: with 5 rows and iStart 3 the order is 3, 4, 0,
                // 1, 2. With no rows the loop does not run, so there is no division by zero.
                const std::size_t i = (static_cast<std::size_t>(std::max(find->iStart, 0)) + k) % n;
                const std::wstring& name = view_[i].Name;
                if (name.size() >= prefix.size() &&
                    CompareStringOrdinal(name.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                         static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL) {
                    *result = static_cast<LRESULT>(i);
                    return;
                }
            }
            return;
        }
        case LVN_COLUMNCLICK: {
            const auto column = static_cast<SortColumn>(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem);
            // A click on the current sort column turns the order round; another column starts
            // ascending.
            sortAscending_ = column == sortColumn_ ? !sortAscending_ : true;
            sortColumn_ = column;
            UpdateSortArrows();
            ApplyView();
            return;
        }
        // A list without stored rows can report a range selection as one LVN_ODSTATECHANGED
        // instead of a message per row, so both are needed to keep the count right.
        case LVN_ITEMCHANGED:
        case LVN_ODSTATECHANGED:
            UpdateStatus();
            return;
        case NM_DBLCLK:
            // A double-click on the empty area below the rows has index -1.
            if (reinterpret_cast<NMITEMACTIVATE*>(header)->iItem >= 0) {
                RestoreSelected();
            }
            return;
        default:
            return;
    }
}

}  // namespace

int RunWindow(HINSTANCE instance, int show)
{
    // Lives on the stack until the message loop ends, which keeps the pointer stored in the window
    // valid throughout.
    RestoreWindow window(instance);
    if (!window.Create(show)) {
        // Read first, before another Windows call can replace the error code left by Create.
        const DWORD error = GetLastError();
        MessageBoxW(
            nullptr,
            (L"The KZ File Restore window cannot be created (Windows error " + std::to_wstring(error) + L").")
                .c_str(),
            kTitle, MB_OK | MB_ICONERROR);
        return 1;
    }
    return window.Run();
}

}  // namespace restore::ui
