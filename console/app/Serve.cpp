/*
 * Runs the serve command: locks the data folder, loads and checks its settings, then opens, starts
 * and runs the server until a stop is requested. A failure before that prints one line and returns
 * 1.
 */
#include <iostream>

#include "Commands.h"
#include "Server.h"
#include "console/Config.h"
#include "console/Log.h"

namespace console {
namespace {

int Fail(const std::string& text)
{
    std::cerr << "halvex-console: " << text << "\n";
    return 1;
}

}  // namespace

int ServeCommand(const Args& args)
{
    if (args.size() != 1) return Fail("serve takes one data folder");
    std::string error;
    FolderLock folderLock;  // first: a second server on the folder stops before it touches anything
    if (!folderLock.Take(args[0], error)) return Fail(error);
    auto config = Config::Load(args[0], error);
    if (!config) return Fail(error);
    if (config->codePage != 1252 && config->codePage != 28591)
        return Fail("code_page " + std::to_string(config->codePage) + " is not supported (1252 or 28591)");
    SetLogLevel(*LogLevelFromName(config->logLevel));
    SetLogFormat(*LogFormatFromName(config->logFormat));

    // Declared after folderLock, so it is destroyed first: its destructor removes the ports file
    // while the lock object still exists.
    auto server = Server::Open(*config, error);
    if (!server) return Fail(error);
    if (!server->Start(error)) return Fail(error);
    server->Run();
    return 0;
}

}  // namespace console
