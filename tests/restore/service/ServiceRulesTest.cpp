/*
 * Feeds literal strings to the text rules of the service executable and compares the results with
 * tables: the verb a command line selects, the key tree a registry script turns into, and the
 * executable a service's binary path names. The program name has to be cut off with
 * SkipProgramName before ParseServiceCommand searches the rest, and the tests cover that step
 * alone and both together.
 */
#include <gtest/gtest.h>

#include "RegistryScript.h"
#include "ServiceBinaryPath.h"
#include "ServiceCommandLine.h"

using namespace restore;

TEST(ServiceCommandLine, VerbsAndTheirSearchRules)
{
    // The verb and alsoService are checked apart because one line can give both: "-Service
    // -UnregServer" selects UnregServer and still reports the service word.
    struct Case {
        const wchar_t* args;
        ServiceVerb verb;
        bool alsoService;
    } cases[] = {
        {L"", ServiceVerb::None, false},
        {L"-RegServer", ServiceVerb::RegServer, false},
        {L"/regserver", ServiceVerb::RegServer, false},
        {L"-UNREGSERVER", ServiceVerb::UnregServer, false},
        {L"/RegServerPerUser", ServiceVerb::RegServerPerUser, false},
        {L"-unregserverperuser", ServiceVerb::UnregServerPerUser, false},
        {L"-Service", ServiceVerb::Service, true},
        {L"/sErViCe", ServiceVerb::Service, true},
        // The registration words come first, whatever the order on the line.
        {L"-Service -UnregServer", ServiceVerb::UnregServer, true},
        {L"-RegServerPerUser -RegServer", ServiceVerb::RegServerPerUser, false},
        // Whole words only, up to the next blank.
        {L"-RegServerX", ServiceVerb::None, false},
        {L"-Services", ServiceVerb::None, false},
        {L"RegServer Service", ServiceVerb::None, false},
        {L"-Reg Server", ServiceVerb::None, false},
        {L"\t/Service\t", ServiceVerb::Service, true},
        {L"x-RegServer", ServiceVerb::RegServer, false},
    };
    for (const Case& c : cases) {
        ServiceCommand command = ParseServiceCommand(c.args);
        // Narrowing each wide character to a char keeps the text readable here because the table's
        // arguments are plain ASCII.
        EXPECT_EQ(command.Verb, c.verb) << std::string(c.args, c.args + wcslen(c.args));
        EXPECT_EQ(command.AlsoService, c.alsoService) << std::string(c.args, c.args + wcslen(c.args));
    }
}

TEST(ServiceCommandLine, ProgramNameIsNotSearched)
{
    // A quoted name ends at its closing quote, so the blank and the -Service inside it are passed
    // over.
    EXPECT_STREQ(SkipProgramName(L"\"C:\\a dir\\-Service\\p.exe\" -RegServer"), L"-RegServer");
    EXPECT_STREQ(SkipProgramName(L"C:\\x/Service.exe"), L"");
    EXPECT_STREQ(SkipProgramName(L"  p.exe   /Service"), L"/Service");
    EXPECT_EQ(ParseServiceCommand(SkipProgramName(L"C:\\tools\\-Service\\p.exe")).Verb, ServiceVerb::None);
}

TEST(RegistryScript, ParsesTheAppIdScript)
{
    // The placeholder stands once as a key name and once as value data, so both places are
    // checked. An "= s" after a key sets its Default, while "val" adds an entry to Values.
    const wchar_t* text =
        L"HKCR\n{\n\tNoRemove AppID\n\t{\n\t\t'%APPID%' = s 'KZFileRestore'\n"
        L"\t\t'KZFileRestore.EXE'\n\t\t{\n\t\t\tval AppID = s '%APPID%'\n\t\t}\n\t}\n}\n";
    RegistryScript script;
    std::wstring error;
    ASSERT_TRUE(ParseRegistryScript(text, {{L"APPID", L"{3F1C}"}}, script, error)) << error.size();
    ASSERT_EQ(script.Roots.size(), 1u);
    EXPECT_EQ(script.Roots[0].Name, L"HKCR");
    ASSERT_EQ(script.Roots[0].Subkeys.size(), 1u);
    const ScriptKey& appId = script.Roots[0].Subkeys[0];
    EXPECT_EQ(appId.Name, L"AppID");
    EXPECT_TRUE(appId.NoRemove);
    ASSERT_EQ(appId.Subkeys.size(), 2u);
    EXPECT_EQ(appId.Subkeys[0].Name, L"{3F1C}");
    EXPECT_FALSE(appId.Subkeys[0].NoRemove);
    ASSERT_TRUE(appId.Subkeys[0].Default.has_value());
    EXPECT_EQ(*appId.Subkeys[0].Default, L"KZFileRestore");
    EXPECT_EQ(appId.Subkeys[1].Name, L"KZFileRestore.EXE");
    EXPECT_FALSE(appId.Subkeys[1].Default.has_value());
    ASSERT_EQ(appId.Subkeys[1].Values.size(), 1u);
    EXPECT_EQ(appId.Subkeys[1].Values[0].Name, L"AppID");
    EXPECT_EQ(appId.Subkeys[1].Values[0].Data, L"{3F1C}");
}

TEST(RegistryScript, RejectsWhatItCannotApplyFaithfully)
{
    // In order: a string without its closing quote, the value type d, the ForceRemove modifier,
    // two opening braces with one closing, a placeholder absent from the replacements, and a block
    // without a root key.
    const wchar_t* bad[] = {
        L"HKCR { 'x' = s 'unterminated }", L"HKCR { 'x' = d '5' }", L"HKCR { ForceRemove 'x' }",
        L"HKCR { 'x' { val y = s 'v' }",   L"HKCR { '%UNKNOWN%' }", L"{ }",
    };
    for (const wchar_t* text : bad) {
        RegistryScript script;
        std::wstring error;
        EXPECT_FALSE(ParseRegistryScript(text, {{L"APPID", L"{1}"}}, script, error))
            << std::string(text, text + wcslen(text));
        EXPECT_FALSE(error.empty());
    }
    RegistryScript script;
    std::wstring error;
    // Inside quotes a doubled quote reads as one quote and a doubled percent as one percent sign.
    // The empty replacement map shows that %% is not looked up as a placeholder.
    ASSERT_TRUE(ParseRegistryScript(L"HKCR { 'it''s 100%%' = s 'a' }", {}, script, error));
    EXPECT_EQ(script.Roots[0].Subkeys[0].Name, L"it's 100%");
}

TEST(ServiceBinaryPath, ExecutableOfBinaryPath)
{
    // An unquoted path may hold blanks, so it runs on to an .exe that ends a word: in
    // "C:\a.exe.dir\svc.exe /x" the first .exe is followed by a dot and does not count. Without an
    // .exe, as in "C:\svc.bin -x", the blank ends it.
    struct Case {
        const wchar_t* binary;
        const wchar_t* exe;
    } cases[] = {
        {L"\"C:\\Program Files\\Orvi\\ORVISvc.exe\" -service", L"C:\\Program Files\\Orvi\\ORVISvc.exe"},
        {L"C:\\Program Files\\Orvi\\ORVISvc.exe -service", L"C:\\Program Files\\Orvi\\ORVISvc.exe"},
        {L"C:\\Orvi\\ORVISvc.EXE", L"C:\\Orvi\\ORVISvc.EXE"},
        {L"C:\\a.exe.dir\\svc.exe /x", L"C:\\a.exe.dir\\svc.exe"},
        {L"C:\\svc.bin -x", L"C:\\svc.bin"},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(ExecutableOfBinaryPath(c.binary), c.exe);
}

TEST(ServiceBinaryPath, SameFilePath)
{
    EXPECT_TRUE(SameFilePath(L"C:\\Orvi\\ORVISvc.exe", L"c:/orvi/orvisvc.EXE"));
    EXPECT_TRUE(SameFilePath(L"\\??\\C:\\Orvi\\ORVISvc.exe", L"C:\\Orvi\\ORVISvc.exe"));
    EXPECT_FALSE(SameFilePath(L"C:\\Other\\ORVISvc.exe", L"C:\\Orvi\\ORVISvc.exe"));
    // Two empty strings are equal text but not the same file, so two binary paths that name no
    // executable do not match.
    EXPECT_FALSE(SameFilePath(L"", L""));
}
