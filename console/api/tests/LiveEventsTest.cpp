// What a browser gets of bus events, including events with fields of the wrong type (the bus may
// carry events of other servers).
#include <gtest/gtest.h>

#include "../LiveEvents.h"

namespace console {
namespace {

using nlohmann::json;

// Each case pairs a bus event with the whole message expected for it, so a field that slips
// through unasked fails the test just as a missing one does.
TEST(LiveEvents, SendsOnlyTheFieldsThePageNeeds)
{
    struct Case {
        json event;
        json expected;  // null: nothing is sent
    };
    // The name of an online device is left out, and an alert is reduced to its id, with deviceId
    // sent as device. The long kind is cut to 160 bytes: 5 for "scan/" and 155 of the 500 x. An
    // event whose device is missing, negative or a string sends nothing at all.
    const Case cases[] = {
        {{{"type", "device.online"}, {"device", 7}, {"name", "<b>PC</b>"}, {"at", 1000}},
         {{"type", "device.online"}, {"device", 7}, {"at", 1000}}},
        {{{"type", "device.removed"}, {"device", 7}}, {{"type", "device.removed"}, {"device", 7}}},
        {{{"type", "report"},
          {"device", 3},
          {"kind", "utilization"},
          {"at", 5},
          {"cpu", 12.5},
          {"memory", 40}},
         {{"type", "report"},
          {"device", 3},
          {"kind", "utilization"},
          {"at", 5},
          {"cpu", 12.5},
          {"memory", 40}}},
        {{{"type", "report"}, {"device", 3}, {"kind", "scan/" + std::string(500, 'x')}, {"at", 5}},
         {{"type", "report"}, {"device", 3}, {"kind", "scan/" + std::string(155, 'x')}, {"at", 5}}},
        {{{"type", "action"}, {"id", 9}, {"device", 3}, {"action", "scan_start"}, {"state", "sent"}},
         {{"type", "action"}, {"id", 9}, {"device", 3}, {"action", "scan_start"}, {"state", "sent"}}},
        {{{"type", "alert.opened"}, {"deviceId", 4}, {"alert", {{"id", 2}, {"detail", "secret"}}}},
         {{"type", "alert.opened"}, {"device", 4}, {"id", 2}}},
        // Wrong types are dropped or emptied, never thrown on.
        {{{"type", "report"}, {"device", 3}, {"kind", json::object()}, {"at", "soon"}, {"cpu", "high"}},
         {{"type", "report"}, {"device", 3}, {"kind", ""}, {"at", 0}}},
        {{{"type", "alert.closed"}, {"deviceId", 4}, {"alert", "x"}},
         {{"type", "alert.closed"}, {"device", 4}}},
        {{{"type", 5}, {"device", 3}}, nullptr},
        {{{"type", "device.online"}, {"device", "3"}}, nullptr},
        {{{"type", "device.online"}, {"device", -3}}, nullptr},
        {{{"type", "device.online"}}, nullptr},
        {{{"type", "user.login"}, {"device", 3}}, nullptr},
        {json::array({1, 2}), nullptr},
    };
    for (const auto& c : cases) {
        // No expected message has device -1, so the check below passes only if LiveMessage has set
        // it.
        std::int64_t device = -1;
        auto message = LiveMessage(c.event, device);
        if (c.expected.is_null()) {
            EXPECT_FALSE(message.has_value()) << c.event.dump();
        } else {
            // ASSERT stops the test here, because the next line dereferences the optional.
            ASSERT_TRUE(message.has_value()) << c.event.dump();
            EXPECT_EQ(*message, c.expected) << c.event.dump();
            EXPECT_EQ(device, c.expected["device"].get<std::int64_t>());
        }
    }
}

TEST(LiveEvents, CutsTextBetweenCharactersSoTheMessageSerialises)
{
    // "scan/" and two-byte characters: a cut at 160 bytes by bytes would split the last one.
    std::string kind = "scan/";
    // The text is 5 + 100 * 2 = 205 bytes long. Of the 160 allowed, 155 are left after "scan/",
    // which hold 77 whole characters or 154 bytes, so the cut falls at 159.
    for (int i = 0; i < 100; ++i) kind += "\xc3\xa9";
    std::int64_t device = 0;
    auto message = LiveMessage({{"type", "report"}, {"device", 3}, {"kind", kind}, {"at", 5}}, device);
    ASSERT_TRUE(message.has_value());
    const std::string cut = (*message)["kind"];
    EXPECT_EQ(cut.size(), 159u);
    EXPECT_EQ(cut, kind.substr(0, 159));
    // A character cut in half would make this dump() throw.
    EXPECT_NO_THROW(message->dump());  // strict: valid UTF-8
}

}  // namespace
}  // namespace console
