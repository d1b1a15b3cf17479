// The API's input rules and credential helpers, without a server.
#include <gtest/gtest.h>

#include <vector>

#include "console/ApiInput.h"
#include "console/Auth.h"

namespace console {
namespace {

TEST(ApiInput, ParseIntTakesOnlyWholeNumbersInRange)
{
    // Both bounds are inclusive, and the extremes of a 64-bit integer parse without overflowing.
    EXPECT_EQ(ParseInt("0", 0, 10), 0);
    EXPECT_EQ(ParseInt("-5", -10, 10), -5);
    EXPECT_EQ(ParseInt("9223372036854775807", 0, INT64_MAX), INT64_MAX);
    EXPECT_EQ(ParseInt("-9223372036854775808", INT64_MIN, 0), INT64_MIN);
    // Form is not the only reason to refuse: 9223372036854775808 is one above INT64_MAX, and 11
    // and -11 are well formed but lie just outside the range of -10 to 10.
    for (const char* bad :
         {"", "-", "+1", " 1", "1 ", "1e3", "0x10", "9223372036854775808", "11", "-11", "1.0"})
        EXPECT_FALSE(ParseInt(bad, -10, 10)) << bad;
}

TEST(ApiInput, QueryIsDecodedAndMalformedQueriesAreRefused)
{
    // Both %20 and + become a space, the empty piece between the two & is skipped, and "empty="
    // counts as present with an empty value, unlike "missing" below.
    auto q = QueryParams::Parse("q=a%20b+c&online=true&limit=5&&empty=");
    EXPECT_EQ(*q.Text("q"), "a b c");
    EXPECT_EQ(q.Bool("online"), true);
    EXPECT_EQ(q.Int("limit", 1, 10), 5);
    EXPECT_EQ(*q.Text("empty"), "");
    EXPECT_FALSE(q.Text("missing"));
    // The 5 is a valid number outside 6 to 10: that throws instead of reading as absent.
    EXPECT_THROW(q.Int("limit", 6, 10), ApiError);
    EXPECT_THROW(QueryParams::Parse("online=yes").Bool("online"), ApiError);

    std::string many;
    // The <= makes one parameter more than kMaxQueryParams. The names all differ, so the count is
    // what gets refused and not a repeated name.
    for (int i = 0; i <= static_cast<int>(kMaxQueryParams); ++i) many += "k" + std::to_string(i) + "=1&";
    for (const std::string& bad :
         std::vector<std::string>{"a=%zz", "a=%4", "a=%", "a=1&a=2", "a=%00", "a=%ff%fe", many}) {
        // A plain EXPECT_THROW could not look at the status, so the exception is caught by hand;
        // one of another type would escape and fail the test.
        try {
            QueryParams::Parse(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), 400) << bad;
        }
    }
}

TEST(ApiInput, JsonBodiesMustBeShallowObjectsWithFieldsOfTheRightType)
{
    // The last body is a well-formed object whose 40 nested arrays are all closed, so only its
    // depth can get it refused.
    for (const std::string& bad : std::vector<std::string>{
             "", "nul", "[1]", "\"x\"", "{\"a\":1", std::string(5000, '[') + std::string(5000, ']'),
             "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}"}) {
        EXPECT_THROW(ParseJsonObject(bad), ApiError) << bad.substr(0, 40);
    }
    // Brackets inside strings do not count as nesting.
    const auto ok = ParseJsonObject("{\"name\":\"" + std::string(100, '[') + "\",\"n\":3,\"ids\":[3,1,3]}");
    EXPECT_EQ(JsonText(ok, "name", true, 200)->size(), 100u);
    EXPECT_EQ(JsonInt(ok, "n", true, 0, 5), 3);
    // A repeated id is dropped and the first occurrence keeps its place: [3,1,3] gives {3, 1}.
    EXPECT_EQ(*JsonIds(ok, "ids", true, 10), (std::vector<std::int64_t>{3, 1}));
    EXPECT_THROW(JsonText(ok, "n", true), ApiError);
    EXPECT_THROW(JsonText(ok, "name", true, 10), ApiError);
    EXPECT_THROW(JsonInt(ok, "n", true, 4, 5), ApiError);
    EXPECT_THROW(JsonInt(ok, "missing", true, 0, 5), ApiError);
    EXPECT_FALSE(JsonInt(ok, "missing", false, 0, 5));
    // The limit counts entries before duplicates go: the result would hold two ids, but the three
    // in the body exceed 2.
    EXPECT_THROW(JsonIds(ok, "ids", true, 2), ApiError);
    EXPECT_THROW(OnlyKeys(ok, {"name", "n"}), ApiError);
    EXPECT_NO_THROW(OnlyKeys(ok, {"name", "n", "ids"}));

    const auto odd = ParseJsonObject(R"({"t":"a\u0001b","big":18446744073709551615,"neg":[-1],"f":1.5})");
    EXPECT_THROW(JsonText(odd, "t", true), ApiError);
    EXPECT_THROW(JsonInt(odd, "big", true, 0, INT64_MAX), ApiError);
    EXPECT_THROW(JsonIds(odd, "neg", true, 5), ApiError);
    EXPECT_THROW(JsonInt(odd, "f", true, 0, 5), ApiError);
    EXPECT_EQ(JsonNumber(odd, "f", true, 0, 5), 1.5);
}

TEST(ApiInput, OutputReplacesInvalidUtf8InsteadOfThrowing)
{
    // By default nlohmann's dump() throws on bytes that are not UTF-8, such as \xff and \xfe here.
    const std::string dumped = DumpJson(nlohmann::json{{"name", std::string("a\xff\xfe<b>")}});
    EXPECT_NE(dumped.find("<b>"), std::string::npos);
    // With exceptions turned off, parse() reports bad JSON as a discarded value, which is what
    // this checks.
    EXPECT_FALSE(nlohmann::json::parse(dumped, nullptr, false).is_discarded());
}

TEST(Auth, PasswordHashVerifiesOnlyItsPassword)
{
    const std::string hash = HashPassword("correct horse");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u);
    EXPECT_TRUE(VerifyPassword(hash, "correct horse"));
    EXPECT_FALSE(VerifyPassword(hash, "correct hors"));
    // An empty or malformed stored hash counts as a failed match and does not throw.
    EXPECT_FALSE(VerifyPassword("", "correct horse"));
    EXPECT_FALSE(VerifyPassword("not a hash", "correct horse"));
    EXPECT_NE(HashPassword("correct horse"), hash);  // salted
}

TEST(Auth, TotpMatchesTheStandardsTestVectors)
{
    // RFC 6238 appendix B, SHA-1 secret "12345678901234567890", last six digits.
    const std::string secret = Base32Encode("12345678901234567890");
    // 20 bytes are 160 bits, which is exactly 32 characters of five bits, so no padding is
    // involved.
    EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    EXPECT_EQ(Base32Decode(secret), "12345678901234567890");
    // TotpCode takes the number of the 30-second step, not a time: second 59 lies in step 1.
    EXPECT_EQ(TotpCode(secret, 59 / 30), "287082");
    EXPECT_EQ(TotpCode(secret, 1111111109 / 30), "081804");
    EXPECT_EQ(TotpCode(secret, 20000000000 / 30), "353130");
    // MatchTotp takes milliseconds and returns the step the code belongs to, not the current one.
    // 1111111109 is the last second of step 37037036, so 30 seconds later the clock is in step
    // 37037037 and the result is still 37037036.
    EXPECT_EQ(MatchTotp(secret, "081804", 1111111109000LL), 1111111109 / 30);
    EXPECT_EQ(MatchTotp(secret, "081804", 1111111109000LL + 30000), 1111111109 / 30);  // one step late
    // 90 seconds later is step 37037039, three past the code's own.
    EXPECT_FALSE(MatchTotp(secret, "081804", 1111111109000LL + 90000));
    // The leading zero is part of the code, so the five digits alone do not match.
    EXPECT_FALSE(MatchTotp(secret, "81804", 1111111109000LL));
    // The digit 1 is not in the Base32 alphabet, which uses 2 to 7.
    EXPECT_FALSE(Base32Decode("A1"));
    EXPECT_NE(QrSvg(TotpUri("Console", "a b", secret)).find("<svg"), std::string::npos);
}

TEST(Auth, LimiterBlocksOneAddressForOneAccountForAMinute)
{
    // The first limit is for one account from one address, the second for the totals of an account
    // or an address. Times are in milliseconds.
    LoginLimiter limiter(3, 10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.1", 1000 + i), 0);
        limiter.Failed("alice", "10.0.0.1", 1000 + i);
    }
    // The wait runs until the first failure, at 1000, is a minute old: 61000 - 1003 = 59997 ms,
    // rounded up to 60 seconds. At 60999 one millisecond is left, which still reads as 1.
    EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.1", 1003), 60);
    EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.2", 1003), 0) << "another address is not locked out";
    EXPECT_EQ(limiter.WaitSeconds("bob", "10.0.0.1", 1003), 0) << "nor another account";
    EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.1", 60999), 1);
    EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.1", 61001), 0);  // the first failure aged out
    limiter.Prune(200000);
    EXPECT_EQ(limiter.WaitSeconds("alice", "10.0.0.1", 200000), 0);
}

TEST(Auth, LimiterSlowsAnAccountFailingEverywhereWithAGrowingDelay)
{
    // Ten addresses, two failures each: no address reaches its own limit, the account does.
    LoginLimiter limiter(3, 20);
    std::int64_t now = 1000;
    for (int i = 0; i < 20; ++i) limiter.Failed("admin", "10.0.0." + std::to_string(i % 10), now);
    EXPECT_EQ(limiter.WaitSeconds("admin", "192.168.1.1", now), 1);
    EXPECT_EQ(limiter.WaitSeconds("admin", "192.168.1.1", now + 1000), 0) << "a delay, not a lock";
    // Each further failure doubles the delay, up to a minute.
    std::vector<int> waits;
    // Every failure comes from a new address, so only the account's total grows. Failures 21 to 25
    // give 2 to 32 seconds, and the 26th would give 64 but is capped at 60.
    for (int i = 0; i < 8; ++i) {
        now += 1000;
        limiter.Failed("admin", "10.0.1." + std::to_string(i), now);
        waits.push_back(limiter.WaitSeconds("admin", "192.168.1.1", now));
    }
    EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(limiter.WaitSeconds("someone-else", "192.168.1.1", now), 0);
    // The same holds for one address trying many accounts.
    for (int i = 0; i < 20; ++i) limiter.Failed("user" + std::to_string(i), "10.9.9.9", now);
    // Each of the 20 accounts failed once, so it is the address's total that reaches 20 and delays
    // even an account not seen before.
    EXPECT_EQ(limiter.WaitSeconds("user-new", "10.9.9.9", now), 1);
    EXPECT_EQ(limiter.WaitSeconds("user-new", "10.9.9.8", now), 0);
}

TEST(Auth, TokensAreRandomAndComparedWhole)
{
    const auto a = RandomHex(32), b = RandomHex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(ConstantTimeEquals(a, a));
    EXPECT_FALSE(ConstantTimeEquals(a, b));
    // A matching prefix is not enough: 63 equal characters out of 64 still compare as different.
    EXPECT_FALSE(ConstantTimeEquals(a, a.substr(0, 63)));
    EXPECT_FALSE(ConstantTimeEquals("", a));
}

}  // namespace
}  // namespace console
