/*
 * Picks the command named by the first argument, hands it the remaining ones and returns its
 * result as the exit status. Wrong usage exits with 2, an exception from a command with 1 and a
 * request for help with 0.
 */
#include <cstring>
#include <iostream>

#include "Backup.h"
#include "Commands.h"

int main(int argc, char** argv)
{
    // The count is tested first, so argv[1] is read only when it exists; it also makes argv + 2 a
    // valid start below.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        console::PrintUsage();
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    const console::Args args(argv + 2, argv + argc);
    // A command that cannot go on (the database failed under it) says why and exits; it never aborts.
    try {
        if (command == "init") return console::InitCommand(args);
        if (command == "serve") return console::ServeCommand(args);
        if (command == "user") return console::UserCommand(args);
        if (command == "devices") return console::DevicesCommand(args);
        if (command == "backup") return console::BackupCommand(args);
        if (command == "restore") return console::RestoreCommand(args);
        if (command == "cert") return console::CertCommand(args);
    } catch (const std::exception& e) {
        std::cerr << "halvex-console: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "halvex-console: unknown command '" << command << "'\n";
    console::PrintUsage();
    return 2;
}
