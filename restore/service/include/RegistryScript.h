// A registry script: the text form of the keys and values a program registers, with %NAME%
// replacements. Parsing is pure; ServiceModule.cpp writes it to the registry.
//
//   HKCR
//   {
//       NoRemove AppID
//       {
//           '%APPID%' = s 'Name'
//           'Prog.EXE'
//           {
//               val AppID = s '%APPID%'
//           }
//       }
//   }
//
// Keys are named by a word or a quoted text ('' is a quote inside). "NoRemove" keeps a key on
// unregistration (only what the script names inside it is removed). Only string values (s).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace restore {

struct ScriptValue {
    std::wstring Name;
    std::wstring Data;
};

struct ScriptKey {
    std::wstring Name;
    bool NoRemove = false;
    std::optional<std::wstring> Default;
    std::vector<ScriptValue> Values;
    std::vector<ScriptKey> Subkeys;
};

struct RegistryScript {
    // Top level: the root key names ("HKCR") with their keys.
    std::vector<ScriptKey> Roots;
};

// Replaces %NAME% from the map ("%%" is a percent sign). An unknown name is an error.
bool ExpandScriptText(const std::wstring& text, const std::map<std::wstring, std::wstring>& replacements,
                      std::wstring& out, std::wstring& error);

bool ParseRegistryScript(const std::wstring& text, const std::map<std::wstring, std::wstring>& replacements,
                         RegistryScript& out, std::wstring& error);

}  // namespace restore
