/*
 * Prompts for a password on standard error and reads it from standard input, switching terminal
 * echo off meanwhile.
 */
#include "Prompt.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace console {
namespace {

std::optional<std::string> ReadLine(bool echoOff)
{
    termios saved{};
    const bool terminal = echoOff && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards anything typed before the prompt.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line is ended here.
        std::cerr << "\n";
    }
    if (!ok) return std::nullopt;
    // Piped text with CRLF line ends would otherwise leave a carriage return in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> ReadPassword(const std::string& prompt, bool confirm)
{
    const bool terminal = isatty(STDIN_FILENO) == 1;
    if (terminal) std::cerr << prompt << ": " << std::flush;
    auto first = ReadLine(terminal);
    if (!first) return std::nullopt;
    // Piped input is read once, even when confirm is set.
    if (terminal && confirm) {
        std::cerr << "Again: " << std::flush;
        auto second = ReadLine(true);
        if (!second || *second != *first) {
            std::cerr << "The two passwords differ.\n";
            return std::nullopt;
        }
    }
    return first;
}

}  // namespace console
