// The window of KZFileRestore: the held files in a list view with the hold time above it.
#pragma once

#include <windows.h>

namespace restore::ui {

int RunWindow(HINSTANCE instance, int show);

}  // namespace restore::ui
