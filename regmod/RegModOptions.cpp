/*
 * Translates command-line words into the flags of a RunState and holds the usage text.
 * ParseArguments tests each argument against the known words, using IsWordOption for the long ones
 * and EqualsNoCase for the short ones. Flags only accumulate and nothing turns CreateStandardFlag
 * back on, so the order of options does not matter, except that a help form ends parsing at once.
 */
#include "RegModOptions.h"

#include <cstddef>

namespace regmod {

const char kUsageText[] =
    "Usage: KZRegMod.exe\n"
    " -i (run during install)\n"
    " -s (run silently)\n"
    " AnalyzeKey (Shows current key status only.  Makes no changes.)\n"
    " DeleteStandardKey (Deletes a standard key.  Mainly for debugging.)\n"
    " DoNotCreateStandardKey (Won't do the default behavior of creating a standard key.)\n"
    " OverwriteStandardKey (overwrite an existing good/standard key.) \n"
    " CreateBadKey (Creates a bad/currupt/link key for debugging.)\n";

namespace {

// Handles only A to Z, so the result does not depend on the locale and other bytes pass unchanged.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        // The end of b is tested first so that a longer a never reads past it. The test after the
        // loop rejects a mere prefix: "Analyze" stops at index 7, where "AnalyzeKey" still has
        // 'K'.
        if (b[i] == '\0' || LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return b[i] == '\0';
}

// Word options come in three forms: "-Word", "/Word" and "Word".
bool IsWordOption(const std::string& arg, const char* word)
{
    // Strips a single prefix character, so "--Help" becomes "-Help", matches nothing and is
    // ignored.
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
        return EqualsNoCase(arg.substr(1), word);
    }
    return EqualsNoCase(arg, word);
}

}  // namespace

ParseOutcome ParseArguments(const std::vector<std::string>& args, RunState& state)
{
    for (const std::string& arg : args) {
        if (EqualsNoCase(arg, "-?") || EqualsNoCase(arg, "/?") || EqualsNoCase(arg, "?") ||
            IsWordOption(arg, "Help")) {
            return ParseOutcome::ShowUsage;
        }
        if (IsWordOption(arg, "AnalyzeKey")) {
            state.AddResultBit(AnalyzeGiven);
            // Overrides the other options whatever their order, since main checks this flag before
            // every change.
            state.AnalyzeOnlyFlag = true;
        } else if (IsWordOption(arg, "DeleteStandardKey")) {
            state.DeleteStandardFlag = true;
            state.CreateStandardFlag = false;
        } else if (IsWordOption(arg, "DoNotCreateStandardKey")) {
            state.CreateStandardFlag = false;
        } else if (IsWordOption(arg, "OverwriteStandardKey")) {
            state.OverwriteStandardFlag = true;
        } else if (IsWordOption(arg, "CreateBadKey")) {
            state.CreateBadFlag = true;
            state.CreateStandardFlag = false;
            state.DeleteStandardFlag = true;
        } else if (EqualsNoCase(arg, "-s") || EqualsNoCase(arg, "/s") || EqualsNoCase(arg, "Silent")) {
            state.SilentFlag = true;
        } else if (EqualsNoCase(arg, "-i") || EqualsNoCase(arg, "/i") || EqualsNoCase(arg, "Install")) {
            state.InstallFlag = true;
        }
        // Anything else is ignored.
    }
    return ParseOutcome::Run;
}

}  // namespace regmod
