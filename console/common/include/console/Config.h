// The data folder's configuration file (console.conf): "key = value" lines, '#' comments. Every
// setting is written out with its comment by `init`; a missing key takes its default, an unknown
// key or a value of the wrong kind is an error that names the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console {

struct Config {
    std::string folder;  // the data folder; relative file settings are read from it

    std::string agentAddress = "0.0.0.0";
    int agentPort = 8181;
    std::string httpAddress = "0.0.0.0";
    int httpPort = 8443;
    std::string caCert = "ca.crt";
    std::string serverCert = "server.crt";
    std::string serverKey = "server.key";
    std::string database = "sqlite:console.db";
    std::string admission = "approve";        // approve | open
    std::string unprovenDevices = "pending";  // refuse | pending | allow: agents without a key
    int codePage = 1252;
    int handshakeTimeoutSeconds = 10;
    int idleTimeoutSeconds = 150;
    int offlineAfterSeconds = 150;
    std::int64_t maxPacketBytes = 1024 * 1024;
    int badPacketsToClose = 3;
    std::int64_t maxAgents = 100000;
    int storageThreads = 4;                    // threads that run device work against the database
    int agentQueuePackets = 256;               // packets of one connection waiting for the database
    std::int64_t deviceQueuePackets = 100000;  // packets of all connections waiting for the database
    int agentQueueMegabytes = 8;               // their size, per connection
    int deviceQueueMegabytes = 256;            // their size, all connections
    int pendingNamesPerMinute = 20;            // new pending machine names per address and minute
    std::int64_t maxPendingDevices = 10000;    // pending devices at most; further new names are refused
    int maxAgentConnectionsPerAddress = 256;
    int maxHttpConnections = 512;
    int maxHttpConnectionsPerAddress = 32;
    int httpHeaderTimeoutSeconds = 10;
    int descriptorReserve = 128;
    int actionExpiryHours = 24;
    int actionAnswerTimeoutSeconds = 300;
    int rawSampleDays = 30;
    int hourlySampleDays = 365;
    int sessionIdleMinutes = 30;
    int sessionMaxHours = 12;                // a session ends this long after its login, busy or not
    int loginAttemptsPerMinute = 5;          // per account from one address
    int loginAccountAttemptsPerMinute = 20;  // per account from all addresses, and per address
    int passwordHashThreads = 2;
    int passwordHashQueue = 32;  // requests that hash waiting for a hashing thread; more get 503
    int webhookTimeoutSeconds = 5;
    int webhookRetries = 3;
    bool webhookAllowPrivate = true;
    int threads = 0;             // 0: one per core
    std::string serverId;        // names this server among several; empty: the host name
    std::string trustedProxies;  // comma-separated addresses whose connections start with a PROXY header
    std::string metricsAddress;  // the plain metrics port's address; empty: no such port
    int metricsPort = 9464;
    bool metricsAllowRemote = false;  // the metrics port may bind an address other than loopback
    std::string logLevel = "info";    // error | warning | info | debug
    std::string logFormat = "text";   // text | json (one JSON object per line)

    // The path of a file setting: absolute as given, else inside the folder.
    std::string PathOf(const std::string& file) const;

    // Reads folder/console.conf. On failure returns nullopt and sets error.
    static std::optional<Config> Load(const std::string& folder, std::string& error);
    // Reads the configuration file path for the data folder folder (a file kept apart from its folder).
    static std::optional<Config> LoadFile(const std::string& path, const std::string& folder,
                                          std::string& error);
    // The whole file, every setting with its comment, with this object's values.
    std::string Text() const;
    // The keys of every setting, in the file's order, and one setting's value as written.
    static std::vector<std::string> Keys();
    std::string Value(const std::string& key) const;
};

}  // namespace console
