#pragma once
// Command line of the helper: "/u NAME" (required) and "/t SECONDS" (optional lifetime).
#include <string>
#include <vector>

struct ViewhostArgs {
    std::wstring user;
    unsigned long lifetimeSeconds = 0;  // 0: until told to stop
};

// False (with a reason) when the arguments are not exactly what the helper accepts.
bool ParseViewhostArgs(const std::vector<std::wstring>& args, ViewhostArgs& out, std::wstring& error);
