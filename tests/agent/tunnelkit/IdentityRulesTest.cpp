// The identity's pure rules: the certificate's name and the plan over what the store holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IdentityRules.h"

using tunnelkit::CertificateCommonName;
using tunnelkit::IdentityStep;
using tunnelkit::PlanIdentity;
using tunnelkit::StoredCertificate;

TEST(IdentityRules, CommonNameIsTheTrimmedMachineNameOrNothing)
{
    const struct {
        std::wstring machine;
        std::wstring expected;
    } cases[] = {
        {L"DESKTOP-7Q2", L"DESKTOP-7Q2"},
        {L"  DESKTOP-7Q2 \t", L"DESKTOP-7Q2"},
        {L"DESKTOP-7Q2\u00A0", L"DESKTOP-7Q2"},  // no-break space, as the packet reader trims
        {L"\u3000PC\u2009", L"PC"},              // ideographic and thin spaces
        {L"Büro-PC", L"Büro-PC"},                // letters beyond ASCII are names too
        {L"PC \u00A0 2", L"PC \u00A0 2"},        // inside the name white space stays
        {L"", L""},
        {L" \u00A0 ", L""},
        {L"PC\x01", L""},  // control characters
        {L"PC\x7F", L""},
        {L"PC\u0085X", L""},                     // C1 control inside the name
        {L"P\u200BC", L""},                      // zero-width space
        {L"PC\u202E", L""},                      // direction override
        {L"\uFEFFPC", L""},                      // byte order mark
        {L"P\u00ADC", L""},                      // soft hyphen
        {L"PC\xD800", L""},                      // unpaired surrogate
        {L"PC\xD83D\xDCBB", L"PC\xD83D\xDCBB"},  // a paired one is a character
        {std::wstring(64, L'A'), std::wstring(64, L'A')},
        {std::wstring(65, L'A'), L""},
    };
    for (const auto& c : cases) EXPECT_EQ(CertificateCommonName(c.machine), c.expected) << c.machine.size();
}

TEST(IdentityRules, MachineNamesCompareWithoutAsciiCase)
{
    EXPECT_TRUE(tunnelkit::SameMachineName(L"desktop-7q2", L"DESKTOP-7Q2"));
    EXPECT_FALSE(tunnelkit::SameMachineName(L"DESKTOP-7Q2", L"DESKTOP-7Q3"));
    EXPECT_FALSE(tunnelkit::SameMachineName(L"PC", L"PC "));
    EXPECT_FALSE(tunnelkit::SameMachineName(L"PC{", L"PC["));  // only letters fold
}

TEST(IdentityRules, PlanNeverReplacesAKeyThatExists)
{
    const StoredCertificate good{L"PC", true, false};
    const StoredCertificate otherKey{L"PC", false, false};
    const StoredCertificate oldName{L"OLDPC", true, false};
    const StoredCertificate expired{L"PC", true, true};
    const struct {
        bool keyExists;
        std::vector<StoredCertificate> stored;
        IdentityStep step;
        std::size_t keep;
    } cases[] = {
        {false, {}, IdentityStep::CreateKey, 0},
        {false, {good}, IdentityStep::CreateKey, 0},  // a certificate without its key is no identity
        {true, {}, IdentityStep::IssueCertificate, 0},
        {true, {good}, IdentityStep::Keep, 0},
        {true, {otherKey, oldName, expired, good}, IdentityStep::Keep, 3},
        {true, {otherKey}, IdentityStep::IssueCertificate, 0},
        {true, {oldName}, IdentityStep::IssueCertificate, 0},  // renamed machine: same key, new name
        {true, {expired}, IdentityStep::IssueCertificate, 0},
        {true, {StoredCertificate{L"pc", true, false}}, IdentityStep::Keep, 0},
    };
    for (const auto& c : cases) {
        const tunnelkit::IdentityPlan plan = PlanIdentity(c.keyExists, c.stored, L"PC");
        EXPECT_EQ(plan.step, c.step);
        if (c.step == IdentityStep::Keep) EXPECT_EQ(plan.keep, c.keep);
    }
}

TEST(IdentityRules, HexTextIsLowerCase)
{
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(tunnelkit::HexText(bytes, 4), "000fa0ff");
}
