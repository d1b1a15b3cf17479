// The agent's process-wide objects are built in their fixed order (the defragmentation engine and
// the sample sets before the TLS channel, the channel and the signal receiver before the scan
// manager that loads the plug-ins, ...) and destroyed in reverse. The agent declares them through
// AgentObjects; here each object is replaced by a recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentObjects.h"

using namespace agent;

namespace {

std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

template <class Tag, class T>
struct Recorded {
    template <class Argument>
    explicit Recorded(Argument&&)
    {
        Events().push_back(std::string("built ") + Tag::kName);
    }
    ~Recorded() { Events().push_back(std::string("destroyed ") + Tag::kName); }
};

struct AnyTypes {
    using LocalIpAddress = int;
    using ReceiveBuffer = int;
    using DefragEngine = int;
    using Volumes = int;
    using ProcessorUsage = int;
    using MemoryUsage = int;
    using Connection = int;
    using Ipc = int;
    using ConnectionId = int;
    using UserId = int;
    using ScanFix = int;
    using DefragCompletions = int;
};

// Each object is made right before it is built.
struct MakeRecorded {
    template <class Tag>
    int operator()(Tag)
    {
        Events().push_back(std::string("make ") + Tag::kName);
        return 0;
    }
};

TEST(AgentObjects, AreBuiltInTheirOrderAndDestroyedInReverse)
{
    const std::vector<std::string> order = {
        "LocalIpAddress", "ReceiveBuffer", "DefragEngine", "Volumes", "ProcessorUsage", "MemoryUsage",
        "Channel",        "Ipc",           "ConnectionId", "UserId",  "ScanManager",    "DefragCompletions",
    };
    Events().clear();
    {
        MakeRecorded make;
        AgentObjects<AnyTypes, Recorded, MakeRecorded> objects(make);
        std::vector<std::string> expected;
        for (const std::string& name : order) {
            expected.push_back("make " + name);
            expected.push_back("built " + name);
        }
        EXPECT_EQ(Events(), expected);
        Events().clear();
    }
    std::vector<std::string> expected;
    for (auto it = order.rbegin(); it != order.rend(); ++it) expected.push_back("destroyed " + *it);
    EXPECT_EQ(Events(), expected);
}

}  // namespace
