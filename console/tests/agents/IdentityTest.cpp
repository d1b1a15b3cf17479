// The device identity's two pure parts: the name key (which spellings are one machine) and the
// fingerprint of a certificate's public key.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/AgentListener.h"
#include "console/Json.h"
#include "console/MachineName.h"

namespace console {
namespace {

std::optional<std::string> Clean(const std::wstring& name)
{
    auto clean = CleanMachineName(name);
    if (!clean) return std::nullopt;
    return Utf8FromWide(*clean);
}

TEST(MachineName, SurroundingWhiteSpaceIsTrimmedAndControlOrFormatCharactersRefuse)
{
    struct Case {
        std::wstring in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {L"PC-1", "PC-1"},
        {L"  PC-1 \t", "PC-1"},
        {L"\u00a0PC-1\u00a0", "PC-1"},        // no-break spaces
        {L"PC-1\u3000\u2009\u202f", "PC-1"},  // ideographic, thin and narrow no-break spaces
        {L"PC 1", "PC 1"},                    // inside, a space is part of the name
        {L"PC\u00a01",
         "PC\xc2\xa0"
         "1"},  // inside, kept (a key of its own)
        {L"", std::nullopt},
        {L" \u00a0 ", std::nullopt},
        {L"PC\x01-1", std::nullopt},  // C0
        {L"PC\n1", std::nullopt},
        {L"PC\x7f", std::nullopt},     // DEL
        {L"PC\x85X", std::nullopt},    // C1 (NEL is white space only at the ends)
        {L"PC\x9b", std::nullopt},     // C1
        {L"PC\u200b1", std::nullopt},  // zero-width space
        {L"PC\u200f", std::nullopt},   // right-to-left mark
        {L"\u202ePC", std::nullopt},   // right-to-left override
        {L"PC\u2060", std::nullopt},   // word joiner
        {L"PC\u2064", std::nullopt},
        {L"\ufeffPC", std::nullopt},      // byte order mark
        {L"PC\u2065", "PC\xe2\x81\xa5"},  // outside the format ranges
        {L"\u00c9T\u00c9", "\xc3\x89T\xc3\x89"},
    };
    for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << Utf8FromWide(c.in);
}

TEST(MachineName, KeysFoldAsciiAndTheCodePagesUpperCaseLettersOnly)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"PC-1", "pc-1", true},
        {"Pc-1", "pC-1", true},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", true},  // ÉTÉ / été
        {"\xc3\x9e", "\xc3\xbe", true},                    // Þ / þ
        {"\xc3\x97", "\xc3\xb7", false},                   // × and ÷ are no letters
        {"\xc5\xa0", "\xc5\xa1", true},                    // Š / š (code page 1252)
        {"\xc5\x92", "\xc5\x93", true},                    // Œ / œ
        {"\xc5\xbd", "\xc5\xbe", true},                    // Ž / ž
        {"\xc5\xb8", "\xc3\xbf", true},                    // Ÿ / ÿ
        {"\xc3\x9f", "ss", false},                         // ß stays
        {"\xc4\xb0", "i", false},                          // İ: no code page letter
        {"\xd0\x90", "\xd0\xb0", false},                   // Cyrillic: not folded
        {"PC-1", "PC-2", false},
        {"PC 1", "PC1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MachineNameKey(c.a) == MachineNameKey(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(MachineNameKey("PC-\xc3\x89"), "pc-\xc3\xa9");
    EXPECT_EQ(MachineNameKey("\xff\xc0\x80Z"), "\xff\xc0\x80z");  // not UTF-8: kept byte for byte
}

X509* Certificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Expected values from: openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
TEST(PublicKeyFingerprint, IsTheSha256OfTheSubjectPublicKeyInfo)
{
    struct Case {
        const char* pem;
        const char* fingerprint;
    };
    const Case cases[] = {
        {R"(-----BEGIN CERTIFICATE-----
MIIBdDCCARugAwIBAgIUXY++2giMAaWR4AqvdN9be9tgfOkwCgYIKoZIzj0EAwIw
EDEOMAwGA1UEAwwFUEMtRUMwHhcNMjcwMTA0MDM1MjIzWhcNMzcwMTAxMDM1MjIz
WjAQMQ4wDAYDVQQDDAVQQy1FQzBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABH6r
poWsrm5/4xojT91YMDskuorzkhseEPZ9e9io3b43EPsxUIg+qFvIC2boyzTv+koV
I78mxvnTGKvNoi/PeCWjUzBRMB0GA1UdDgQWBBQkZ6UkEReo3+qAr2OLhNmBj3M5
ADAfBgNVHSMEGDAWgBQkZ6UkEReo3+qAr2OLhNmBj3M5ADAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0cAMEQCIH6jCefkQVVkikyeaLeDlpMwPihGrgY4Qgnh
sfhvE33SAiADmVd8SWYQMoRV6kBUF5F+oiYkkKTtv7aS0c5ITUmigg==
-----END CERTIFICATE-----)",
         "15d8c2756582592aa062492592754dd282c4b7e4371ca4dfcf8c389b21948b9b"},
        {R"(-----BEGIN CERTIFICATE-----
MIIB/jCCAWegAwIBAgIUfPb7c3tseRQuSbGcnwSJ6d1qQnowDQYJKoZIhvcNAQEL
BQAwETEPMA0GA1UEAwwGUEMtUlNBMB4XDTI3MDEwNDAzNTIyM1oXDTM3MDEwMTAz
NTIyM1owETEPMA0GA1UEAwwGUEMtUlNBMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCB
iQKBgQDEXWk1LmODW7H2VvXTfQhE3TpHhsokp7kKes5CPtPS0yiBTH2+l5SPW5A+
/84Ow3PAShb7S+zHoLdb0C1dbuOwk7ErRAoQiEHDmkvH/xY13ZvMwy2Aa1bfu8/P
wo2QZ7WiAtWHJGub58vD9Ghe5v20rO4rcrrQvT3iAQ6rdJecJQIDAQABo1MwUTAd
BgNVHQ4EFgQU0LFnS3feOGZoTpOFG+IxO/915L4wHwYDVR0jBBgwFoAU0LFnS3fe
OGZoTpOFG+IxO/915L4wDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOB
gQCVzvKiBjLn/MwMam97/ecIVVDVJGPIYadeQdrGgI1ttN4H3c5r9oIP9gDN0uBK
WcxpFaOD9a4b1Nwc/hJyIwB+08+P/IwP53cDnz8JjhMiQXT1Hma1hrXUwht2yVwi
T6P7gmf1hkgfNyZbIuNt8U7YJjmxYxJLQ64TAANa+HwBcA==
-----END CERTIFICATE-----)",
         "c356683779514fbaa49170463f84577a46d3bd8ba4d6adf2115763e8919c7065"},
    };
    for (const auto& c : cases) {
        X509* cert = Certificate(c.pem);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(PublicKeyFingerprint(cert), c.fingerprint);
        X509_free(cert);
    }
    EXPECT_EQ(PublicKeyFingerprint(nullptr), "");
}

}  // namespace
}  // namespace console
