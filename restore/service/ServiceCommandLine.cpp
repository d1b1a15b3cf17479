/*
 * Reads the service's command line: SkipProgramName drops the program's own path, and
 * ParseServiceCommand looks in the remaining arguments for words introduced by '-' or '/'. A
 * registration word takes precedence over Service, which is then kept as a flag beside it.
 */
#include "ServiceCommandLine.h"

#include "win/NoCase.h"

namespace restore {

using kzwin::EqualsNoCase;

namespace {

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

bool IsIntroducer(wchar_t c)
{
    return c == L'-' || c == L'/';
}

// The word that starts at `at` (just after an introducer) and runs to the next blank.
std::wstring WordAt(const std::wstring& text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) {
        ++end;
    }
    return text.substr(at, end - at);
}

}  // namespace

// Quotes only switch blank-splitting off and on, so "C:\My Dir\a.exe" /Service gives /Service. The
// result points into the caller's string and lives only as long as it does.
const wchar_t* SkipProgramName(const wchar_t* commandLine)
{
    if (commandLine == nullptr) {
        return L"";
    }
    const wchar_t* p = commandLine;
    while (IsBlank(*p)) {
        ++p;
    }
    bool quoted = false;
    for (; *p != L'\0'; ++p) {
        if (*p == L'"') {
            quoted = !quoted;
        } else if (!quoted && IsBlank(*p)) {
            break;
        }
    }
    while (IsBlank(*p)) {
        ++p;
    }
    return p;
}

// Whole words are compared, so /RegServerPerUser does not count as RegServer. An introducer at the
// very end gives an empty word.
bool HasWord(const std::wstring& arguments, const wchar_t* word)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (IsIntroducer(arguments[i]) && EqualsNoCase(WordAt(arguments, i + 1), word)) {
            return true;
        }
    }
    return false;
}

ServiceCommand ParseServiceCommand(const std::wstring& arguments)
{
    static const struct {
        const wchar_t* word;
        ServiceVerb verb;
    } kRegistrationWords[] = {
        {L"RegServer", ServiceVerb::RegServer},
        {L"UnregServer", ServiceVerb::UnregServer},
        {L"RegServerPerUser", ServiceVerb::RegServerPerUser},
        {L"UnregServerPerUser", ServiceVerb::UnregServerPerUser},
    };
    ServiceCommand command;
    // The first registration word in the text wins, whatever its place in the table.
    for (std::size_t i = 0; i < arguments.size() && command.Verb == ServiceVerb::None; ++i) {
        if (!IsIntroducer(arguments[i])) {
            continue;
        }
        std::wstring word = WordAt(arguments, i + 1);
        for (const auto& w : kRegistrationWords) {
            if (EqualsNoCase(word, w.word)) {
                command.Verb = w.verb;
                break;
            }
        }
    }
    bool service = HasWord(arguments, L"Service");
    // Service becomes the verb only when no registration word was found. With /Service
    // -UnregServer the verb is UnregServer and AlsoService is true; /Service alone sets both the
    // verb and the flag.
    if (command.Verb == ServiceVerb::None && service) {
        command.Verb = ServiceVerb::Service;
    }
    command.AlsoService = command.Verb != ServiceVerb::None && service;
    return command;
}

}  // namespace restore
