// Command-line verbs of the file-restore service. Pure text rules, no Win32.
#pragma once

#include <string>

namespace restore {

enum class ServiceVerb {
    None,  // start the service or process
    RegServer,
    UnregServer,
    RegServerPerUser,
    UnregServerPerUser,
    Service,
};

struct ServiceCommand {
    ServiceVerb Verb = ServiceVerb::None;
    // "Service" is also present: after the verb, switch the service to automatic start and give
    // it its description.
    bool AlsoService = false;
};

// Skips the program name (quoted or not) at the start of a full command line.
const wchar_t* SkipProgramName(const wchar_t* commandLine);

// True when `word` appears introduced by "-" or "/" and runs up to the next blank (or the end),
// compared without regard to letter case.
bool HasWord(const std::wstring& arguments, const wchar_t* word);

// The registration words are looked for first; the first of them found in the text is acted on.
// Only when none is present is "Service" looked for.
ServiceCommand ParseServiceCommand(const std::wstring& arguments);

}  // namespace restore
