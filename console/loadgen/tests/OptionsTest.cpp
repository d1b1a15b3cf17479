/*
 * Checks how the command line becomes an options value and how machine names are built from a
 * prefix and an index. ParseOptions returns an empty result for a bad command line and puts the
 * reason into the message argument. Limits are tested from both sides where zero matters: a ramp
 * of 0 is accepted, a time factor of 0 is not.
 */
#include "Options.h"

#include <gtest/gtest.h>

namespace loadgen {
namespace {

// Gives a value for each setting checked below except the server name, which must follow the host.
// The first index is written with an equals sign and the others as two arguments, so both forms
// are covered.
TEST(Options, ParsesEveryOption)
{
    std::string message;
    const auto o = ParseOptions({"--host",
                                 "localhost",
                                 "--port",
                                 "9000",
                                 "--ca",
                                 "ca.pem",
                                 "--agents",
                                 "10000",
                                 "--name-prefix",
                                 "LG-",
                                 "--first-index=20000",
                                 "--time-factor",
                                 "60",
                                 "--ramp",
                                 "0",
                                 "--duration",
                                 "2.5",
                                 "--reconnect-scale",
                                 "0.01",
                                 "--stats-interval",
                                 "0",
                                 "--code-page",
                                 "65001",
                                 "--threads",
                                 "2",
                                 "--seed",
                                 "7",
                                 "--tls-max",
                                 "1.2",
                                 "--handshake-timeout",
                                 "5",
                                 "--misbehave",
                                 "silent"},
                                message);
    ASSERT_TRUE(o) << message;
    EXPECT_EQ(o->host, "localhost");
    EXPECT_EQ(o->serverName, "localhost");  // defaults to the host
    EXPECT_EQ(o->port, 9000);
    EXPECT_EQ(o->caFile, "ca.pem");
    EXPECT_EQ(o->agents, 10000u);
    EXPECT_EQ(o->namePrefix, "LG-");
    EXPECT_EQ(o->firstIndex, 20000u);
    EXPECT_DOUBLE_EQ(o->timeFactor, 60.0);
    EXPECT_DOUBLE_EQ(o->ramp, 0.0);
    EXPECT_DOUBLE_EQ(o->duration, 2.5);
    EXPECT_DOUBLE_EQ(o->reconnectScale, 0.01);
    EXPECT_DOUBLE_EQ(o->statsInterval, 0.0);
    EXPECT_EQ(o->codePage, 65001u);
    EXPECT_EQ(o->threads, 2u);
    EXPECT_EQ(o->seed, 7u);
    EXPECT_EQ(o->tlsMax, "1.2");
    EXPECT_DOUBLE_EQ(o->handshakeTimeout, 5.0);
    EXPECT_EQ(o->misbehaviour, Misbehaviour::kSilent);
}

TEST(Options, RefusesBadCommandLines)
{
    // Each line has one thing wrong with it. In the last, two agents starting at 4294967295 would
    // need the index 4294967296, which no longer fits into 32 bits, although each number is
    // acceptable alone. The line before it ends with an option that lacks its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--agents", "5"},  // no CA: the certificate is always verified
        {"--ca", "c", "--port", "0"},
        {"--ca", "c", "--port", "70000"},
        {"--ca", "c", "--agents", "0"},
        {"--ca", "c", "--agents", "-3"},
        {"--ca", "c", "--time-factor", "0"},
        {"--ca", "c", "--ramp", "-1"},
        {"--ca", "c", "--code-page", "1251"},
        {"--ca", "c", "--tls-max", "1.1"},
        {"--ca", "c", "--misbehave", "rude"},
        {"--ca", "c", "--bogus", "1"},
        {"--ca", "c", "--agents"},
        {"--ca", "c", "--first-index", "4294967295", "--agents", "2"},
    };
    for (const auto& args : cases) {
        std::string message;
        // The last argument is printed to tell which line was wrongly accepted.
        EXPECT_FALSE(ParseOptions(args, message)) << args[args.size() - 1];
        EXPECT_FALSE(message.empty());
    }
}

// Five digits is a minimum width, not a limit: 42 is padded to 00042, while the seven digits of
// 1234567 stay whole.
TEST(Options, MachineNamesHaveAtLeastFiveDigits)
{
    EXPECT_EQ(MachineName("SIM-", 42), "SIM-00042");
    EXPECT_EQ(MachineName("", 0), "00000");
    EXPECT_EQ(MachineName("SIM-", 1234567), "SIM-1234567");
}

}  // namespace
}  // namespace loadgen
