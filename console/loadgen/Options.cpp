#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

#include "CodePage.h"

namespace loadgen {

namespace {

// Writes out only on success, so a refused value leaves the caller's variable as it was. Base 10
// is fixed: "010" is ten, and "0x10" fails at the x.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out)
{
    // strtoull accepts a minus sign and wraps: "-1" would come back as 18446744073709551615, which
    // the full range of --seed would let through.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // A successful strtoull leaves errno alone, so a value left over from an earlier call would
    // make a good number look like an overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // On overflow strtoull returns the largest 64-bit value, which is also the upper bound for
    // --seed; errno is what tells the two apart. For "12x" the end pointer stops at the x.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool ParseNonNegative(const std::string& text, double& out)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". The finite test is needed for both: neither is below
    // zero, so the last comparison would let them pass.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

}  // namespace

std::string UsageText()
{
    return "usage: halvex-loadgen --ca FILE [options]\n"
           "Simulated agents over TLS, each speaking the agent protocol.\n"
           "  --host HOST             server address (127.0.0.1)\n"
           "  --port PORT             agent port (8181)\n"
           "  --ca FILE               CA certificate(s) the server certificate must chain to\n"
           "  --server-name NAME      name the certificate must carry, also sent as SNI (the host)\n"
           "  --agents N              simulated agents (1)\n"
           "  --name-prefix P         machine names are P and the index, at least 5 digits (SIM-)\n"
           "  --first-index K         index of the first agent (0)\n"
           "  --time-factor F         agent time runs F times faster: 60 makes a heartbeat a second (1)\n"
           "  --ramp PER_SECOND       new connections per second at start-up, 0 = all at once (500)\n"
           "  --duration SECONDS      stop after this long; 0 = until SIGINT/SIGTERM (0)\n"
           "  --reconnect-scale S     multiplies the 10000-32767 ms reconnect delay (1)\n"
           "  --stats-interval SEC    a stats line on stderr this often, 0 = none (10)\n"
           "  --code-page N           1252, 28591 or 65001 (1252)\n"
           "  --threads N             event loops, agents spread over them (1)\n"
           "  --seed N                varies the simulated machines and their answers (1)\n"
           "  --tls-max 1.2|1.3       highest TLS version offered (1.3)\n"
           "  --client-keys yes|no    each agent presents a P-256 key and certificate of its own,\n"
           "                          made at its first connection (yes); no: agents without a key\n"
           "  --handshake-timeout S   give up a connect or handshake after S seconds (30)\n"
           "  --misbehave MODE        silent: handshake, then not a byte; no-handshake: TCP only;\n"
           "                          oversize: a packet beyond the size cap after the hello (none)\n"
           "  --received-log FILE     one line per request received: machine name, packet type\n"
           "                          and the request's id (scan, fix, connection or drive), tab-separated\n"
           "Two processes with the same --name-prefix and overlapping indexes claim the same names.\n"
           "On exit one JSON line of totals goes to stdout.\n";
}

std::string MachineName(const std::string& prefix, std::uint32_t index)
{
    // The largest 32-bit index, 4294967295, takes ten digits and a terminator. The width of five
    // pads but does not cut: index 1234567 gives all seven digits.
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%05u", index);
    return prefix + digits;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& message)
{
    Options o;
    std::uint64_t u = 0;
    using Setter = std::function<bool(const std::string&)>;
    const auto unsignedIn = [&u](std::uint64_t lo, std::uint64_t hi, auto& field) {
        return [&u, &field, lo, hi](const std::string& v) {
            if (!ParseUnsigned(v, hi, u) || u < lo) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(u);
            return true;
        };
    };
    const auto seconds = [](double& field) {
        return [&field](const std::string& v) { return ParseNonNegative(v, field); };
    };
    const auto text = [](std::string& field, bool allowEmpty) {
        return [&field, allowEmpty](const std::string& v) {
            if (v.empty() && !allowEmpty) return false;
            field = v;
            return true;
        };
    };
    const std::map<std::string, Setter> setters = {
        {"--host", text(o.host, false)},
        {"--port", unsignedIn(1, 65535, o.port)},
        {"--ca", text(o.caFile, false)},
        {"--server-name", text(o.serverName, false)},
        {"--agents", unsignedIn(1, 1000000, o.agents)},
        {"--name-prefix", text(o.namePrefix, true)},
        {"--first-index", unsignedIn(0, 4000000000u, o.firstIndex)},
        {"--time-factor",
         [&o](const std::string& v) { return ParseNonNegative(v, o.timeFactor) && o.timeFactor > 0; }},
        {"--ramp", seconds(o.ramp)},
        {"--duration", seconds(o.duration)},
        {"--reconnect-scale", seconds(o.reconnectScale)},
        {"--stats-interval", seconds(o.statsInterval)},
        {"--code-page",
         [&o](const std::string& v) {
             std::uint64_t n = 0;
             if (!ParseUnsigned(v, 100000, n) || !CodePage::FromNumber(static_cast<unsigned>(n)))
                 return false;
             o.codePage = static_cast<unsigned>(n);
             return true;
         }},
        {"--threads", unsignedIn(1, 64, o.threads)},
        {"--seed", unsignedIn(0, UINT64_MAX, o.seed)},
        {"--tls-max",
         [&o](const std::string& v) {
             if (v != "1.2" && v != "1.3") return false;
             o.tlsMax = v;
             return true;
         }},
        {"--handshake-timeout",
         [&o](const std::string& v) {
             return ParseNonNegative(v, o.handshakeTimeout) && o.handshakeTimeout > 0;
         }},
        {"--received-log", text(o.receivedLog, false)},
        {"--client-keys",
         [&o](const std::string& v) {
             if (v != "yes" && v != "no") return false;
             o.clientKeys = v == "yes";
             return true;
         }},
        {"--misbehave",
         [&o](const std::string& v) {
             if (v == "none") {
                 o.misbehaviour = Misbehaviour::kNone;
             } else if (v == "silent") {
                 o.misbehaviour = Misbehaviour::kSilent;
             } else if (v == "no-handshake") {
                 o.misbehaviour = Misbehaviour::kNoHandshake;
             } else if (v == "oversize") {
                 o.misbehaviour = Misbehaviour::kOversize;
             } else {
                 return false;
             }
             return true;
         }},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        if (name == "--help" || name == "-h") {
            message = UsageText();
            return std::nullopt;
        }
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        const auto it = setters.find(name);
        if (it == setters.end()) {
            message = "unknown option: " + args[i];
            return std::nullopt;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                message = "missing value for " + name;
                return std::nullopt;
            }
            value = args[++i];
        }
        if (!it->second(value)) {
            message = "bad value for " + name + ": '" + value + "'";
            return std::nullopt;
        }
    }
    if (o.caFile.empty()) {
        message = "--ca FILE is required: the server certificate is always verified";
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(o.firstIndex) + o.agents - 1 > UINT32_MAX) {
        message = "--first-index plus --agents goes beyond the index range";
        return std::nullopt;
    }
    if (o.serverName.empty()) o.serverName = o.host;
    return o;
}

}  // namespace loadgen
