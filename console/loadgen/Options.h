// The command line of halvex-loadgen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

enum class Misbehaviour {
    kNone,
    kSilent,       // completes the handshake, then sends nothing at all
    kNoHandshake,  // opens the TCP connection and never starts TLS
    kOversize,     // after the hello, one packet far beyond the agent's size cap
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8181;
    std::string caFile;
    std::string serverName;  // empty: the host
    std::uint32_t agents = 1;
    std::string namePrefix = "SIM-";
    std::uint32_t firstIndex = 0;
    double timeFactor = 1.0;
    double ramp = 500.0;  // new connections per second at start-up; 0: all at once
    double duration = 0;  // seconds; 0: until SIGINT or SIGTERM
    double reconnectScale = 1.0;
    double statsInterval = 10.0;  // seconds; 0: no stats lines
    unsigned codePage = 1252;
    unsigned threads = 1;
    std::uint64_t seed = 1;
    std::string tlsMax = "1.3";      // "1.2" or "1.3"
    double handshakeTimeout = 30.0;  // seconds, real time
    Misbehaviour misbehaviour = Misbehaviour::kNone;
    std::string receivedLog;  // file that gets one line per request received; empty: none
    bool clientKeys = true;   // each agent presents a key and self-signed certificate of its own
};

// Parses argv (without the program name). On an error or --help, returns nothing and puts the
// message (or the usage text) in message.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& message);

std::string UsageText();

// "SIM-00042": the prefix and the index with at least five digits.
std::string MachineName(const std::string& prefix, std::uint32_t index);

}  // namespace loadgen
