// Conversion between the agent's wide text and the system's ANSI code page, the
// encoding of the bytes on the wire. The Windows build converts with the system's
// code page (AnsiCodePageWin32.cpp: characters the code page cannot represent become
// its default character, with the system's best-fit mappings). The native build used
// for fuzzing has no code page and stands in with ISO-8859-1 and '?' for everything
// beyond it (AnsiCodePageLatin1.cpp); the codec's parsing only cares whether a byte is
// an ASCII digit, sign or space, which every ANSI code page keeps at its ASCII value.
#pragma once

#include <string>
#include <string_view>

namespace agent {

std::string AnsiFromWide(std::wstring_view text);
std::wstring WideFromAnsi(std::string_view bytes);

}  // namespace agent
