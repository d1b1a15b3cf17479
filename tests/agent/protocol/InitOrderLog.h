#pragma once
// Constant-initialized, so constructors in any slot can write to it.
struct InitOrderLog {
    int count;
    int ids[4];
    bool contextReady[4];
};
inline InitOrderLog g_initOrder{};

void RecordInit(int id);
