// Saves two different large tables in turn, forever, so a test can kill it mid-save.
//   kzstore_save_looper <database path> <records> <ready event name>
#include "Database.h"
#include "DatabaseFile.h"
#include "FakeStore.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

restore::HeldFileTable MakeSet(int records, std::int64_t tag)
{
    restore::HeldFileTable table;
    for (int i = 0; i < records; ++i) {
        restore::test::Insert(table, restore::test::MakeRecord(
                                         L"C:\\Users\\Someone\\Documents\\Folder" + std::to_wstring(i % 100),
                                         L"file" + std::to_wstring(i) + L".txt", i, tag));
    }
    return table;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kzstore_save_looper <path> <records> <ready event>\n");
        return 2;
    }
    const std::wstring path = argv[1];
    const int records = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    // Set 1: `records` records, hold time 11; set 2: 500 more, hold time 22.
    const restore::HeldFileTable first = MakeSet(records, 1);
    const restore::HeldFileTable second = MakeSet(records + 500, 2);
    restore::InProcessLock lock;
    // As in the service, where the load at start has created the database before any save, the
    // database exists before the first kill can land: without it, a kill inside the very first
    // save would leave only a partly written temp file.
    if (!restore::SaveDatabase(path, 11, first, lock, nullptr)) {
        std::fprintf(stderr, "kzstore_save_looper: first save failed\n");
        return 1;
    }
    // Tell the test the tables are built, so its kill lands among the saves.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (ready != nullptr) {
        SetEvent(ready);
    }
    for (unsigned long n = 0;; ++n) {
        const bool one = n % 2 == 0;
        (void)restore::SaveDatabase(path, one ? 11 : 22, one ? first : second, lock, nullptr);
    }
}
