// Machine names as Windows compares them. A name is the device's identity in the console, so two
// spellings that Windows takes for one machine must be one device, and a name that cannot be a
// machine's (control or format characters) is refused before it reaches storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace console {

// The name as the console keeps it: surrounding Unicode White_Space trimmed (the set the agent's
// packet table trims, no-break spaces included); nullopt when what is left is empty or holds a
// control or format character: C0 (U+0000-U+001F), DEL, C1 (U+0080-U+009F), U+200B-U+200F,
// U+202A-U+202E, U+2060-U+2064, U+FEFF.
std::optional<std::wstring> CleanMachineName(std::wstring_view name);

// The key two names compare by: the UTF-8 name with ASCII A-Z and the upper-case letters the
// agent's code pages (1252 and Latin-1) carry folded to lower case: U+00C0-U+00DE except U+00D7,
// and U+0152, U+0160, U+017D, U+0178 (to U+0153, U+0161, U+017E, U+00FF). Nothing else is
// folded (U+00DF and the lower-case letters stay as they are); text that is not UTF-8 is kept
// byte for byte.
std::string MachineNameKey(std::string_view utf8Name);

}  // namespace console
