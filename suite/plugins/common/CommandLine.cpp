/*
 * Finds the program that a command line starts and tells whether it is gone. ProgramMissing relies
 * on ProgramOfCommand, which expands, trims and splits the text, and on Resolve, which turns a
 * bare name into a full path when the search finds it. A result still without a folder is how a
 * failed search reaches ProgramMissing.
 */
#include "CommandLine.h"

#include <windows.h>

#include "EngineBase.h"

namespace plugin {

namespace {

std::wstring Trim(const std::wstring& text)
{
    const wchar_t* space = L" \t\r\n";
    std::size_t begin = text.find_first_not_of(space);
    if (begin == std::wstring::npos) {
        return std::wstring();
    }
    std::size_t end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

bool HasFolder(const std::wstring& path)
{
    return path.find_first_of(L"\\/:") != std::wstring::npos;
}

std::wstring Resolve(const std::wstring& program)
{
    if (program.empty() || HasFolder(program)) {
        return program;
    }
    wchar_t found[MAX_PATH] = {};
    if (SearchPathW(nullptr, program.c_str(), L".exe", MAX_PATH, found, nullptr) != 0) {
        return found;
    }
    return program;
}

}  // namespace

std::wstring ProgramOfCommand(const std::wstring& command)
{
    const std::wstring text = Trim(ExpandEnvironment(command));
    if (text.empty()) {
        return std::wstring();
    }
    if (text[0] == L'"') {
        std::size_t close = text.find(L'"', 1);
        return Resolve(text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
    }
    // Unquoted paths with spaces: try ever longer prefixes ending before a space.
    for (std::size_t space = text.find(L' '); space != std::wstring::npos;
         space = text.find(L' ', space + 1)) {
        // For C:\My App\run.exe /q the candidates are C:\My, then C:\My App\run.exe; the first
        // that is an existing file wins. The attribute test is needed because FileExists also
        // accepts a folder, such as one named C:\My.
        std::wstring candidate = text.substr(0, space);
        if (HasFolder(candidate) && FileExists(candidate)) {
            DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return candidate;
            }
        }
    }
    // A path with spaces but no arguments is tried whole only here, since the loop's prefixes all
    // stop before a space.
    if (FileExists(text)) {
        return text;
    }
    return Resolve(text.substr(0, text.find(L' ')));
}

bool ProgramMissing(const std::wstring& command, std::wstring& program)
{
    program = ProgramOfCommand(command);
    if (program.empty()) {
        return false;
    }
    if (!HasFolder(program)) {
        return true;  // not found on the search path
    }
    return !FileExists(program);
}

}  // namespace plugin
