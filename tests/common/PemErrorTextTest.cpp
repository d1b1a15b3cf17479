// The PEM reader and the error texts of the foundation.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win/ErrorText.h"
#include "win/ModulePath.h"
#include "win/Pem.h"
#include "win/UniqueResource.h"

namespace {

using namespace kzwin;

// A fixture certificate copied beside the test program by the build.
std::string ReadBesideProgram(const wchar_t* name)
{
    // The path is built from the program's own folder, so the test does not depend on the current
    // directory.
    const UniqueFile file(CreateFileW((ModuleFolder() + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    // One read of at most 65536 bytes fills this buffer, so a longer fixture would come back cut
    // to that length.
    std::string content(64 * 1024, '\0');
    DWORD got = 0;
    // The handle is tested first, so ReadFile never gets an invalid one. A failed open or read
    // ends as an empty string, which the caller notices because the BEGIN line is not found in it.
    if (!file || !ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr)) {
        got = 0;
    }
    content.resize(got);
    return content;
}

// Copies the DER bytes out of the context so that certificates compare by content and not by
// pointer. The context must not be empty, since it is dereferenced; the callers assert that first.
std::vector<BYTE> EncodedBytes(const UniqueCertContext& cert)
{
    return std::vector<BYTE>(cert.get()->pbCertEncoded,
                             cert.get()->pbCertEncoded + cert.get()->cbCertEncoded);
}

TEST(PemTest, FirstBlockIsDecodedWhateverSurroundsIt)
{
    const std::string ca = ReadBesideProgram(L"ca.pem");
    const std::string server = ReadBesideProgram(L"server.pem");
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    ASSERT_NE(server.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    // These bytes are the reference for the rest of the test. Encoding the certificate built from
    // them must give them back unchanged before they are used to judge CertificateFromPem.
    std::vector<BYTE> caDer;
    ASSERT_EQ(DecodeFirstPemBlock(ca, caDer), static_cast<DWORD>(ERROR_SUCCESS));
    const UniqueCertContext fromDer = CertificateFromDer(caDer);
    ASSERT_TRUE(fromDer);
    EXPECT_EQ(EncodedBytes(fromDer), caDer);

    // Text before the block, and a second block after it: the first one counts.
    for (const std::string& text : {ca, "Subject: test CA\r\n" + ca, ca + server}) {
        const UniqueCertContext cert = CertificateFromPem(text);
        ASSERT_TRUE(cert) << text;
        EXPECT_EQ(EncodedBytes(cert), caDer);
    }
    // With the order reversed the result must differ from the CA, which shows that position
    // decides and not the kind of certificate.
    const UniqueCertContext serverFirst = CertificateFromPem(server + ca);
    ASSERT_TRUE(serverFirst);
    EXPECT_NE(EncodedBytes(serverFirst), caDer);
}

TEST(PemTest, TextWithoutACertificateGivesNone)
{
    struct Case {
        const char* name;
        std::string text;
        bool decodes;  // holds a base64 block, which is not a certificate
    };
    const Case cases[] = {
        {"empty", "", false},
        {"no block", "MIIBXjCCAQOgAwIBAgIU\n", false},
        {"not base64", "-----BEGIN CERTIFICATE-----\n*** not base64 ***\n-----END CERTIFICATE-----\n", false},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", true},
    };
    for (const Case& c : cases) {
        // Starts filled so that both outcomes are visible: a failed decode must clear the vector,
        // and a successful one must replace the three bytes instead of appending to them.
        std::vector<BYTE> der{1, 2, 3};
        const DWORD error = DecodeFirstPemBlock(c.text, der);
        if (c.decodes) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
            // AAECAwQF is eight base64 characters of six bits, 48 bits in all, which make the six
            // bytes 0 to 5. Decoding therefore succeeds, and only the certificate step below turns
            // the input down.
            EXPECT_EQ(der, (std::vector<BYTE>{0, 1, 2, 3, 4, 5})) << c.name;
        } else {
            EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
            EXPECT_TRUE(der.empty()) << c.name;
        }
        EXPECT_FALSE(CertificateFromPem(c.text)) << c.name;
    }
    EXPECT_FALSE(CertificateFromDer({}));
}

TEST(ErrorTextTest, CodeWithTheSystemDescriptionWhereThereIsOne)
{
    const std::optional<std::wstring> message = SystemErrorMessage(ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->empty());
    // System messages normally end with a line break, so these three checks prove the trimming
    // that lets the text stand inside a longer line.
    EXPECT_NE(message->back(), L'\n');
    EXPECT_NE(message->back(), L'\r');
    EXPECT_NE(message->back(), L' ');
    EXPECT_EQ(ErrorText(ERROR_FILE_NOT_FOUND), L"error 2: " + *message);
    // The untrimmed text, as a message box shows it, is the same description with its line break.
    const std::wstring raw = SystemErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(raw.compare(0, message->size(), *message), 0);
    EXPECT_GT(raw.size(), message->size());

    // A code of the customer range has no system description.
    const DWORD unknown = 0x20001234;
    // 0x20001234 is 536870912 + 4660 = 536875572. Without a description ErrorText drops the colon
    // as well and leaves just the decimal number.
    EXPECT_FALSE(SystemErrorMessage(unknown));
    EXPECT_EQ(SystemErrorText(unknown), L"");
    EXPECT_EQ(ErrorText(unknown), L"error 536875572");
}

TEST(ErrorTextTest, CodesAfterWhatFailed)
{
    // Error codes are written in decimal and status codes as eight uppercase hex digits, so 0x1A
    // is padded to 0x0000001A. Zero is printed like any other code.
    EXPECT_EQ(WithErrorCode("cannot build certificate chain", 14),
              "cannot build certificate chain (error 14)");
    EXPECT_EQ(WithErrorCode("cannot build trust store", 0), "cannot build trust store (error 0)");
    EXPECT_EQ(WithStatusCode("handshake rejected", 0x80090326UL), "handshake rejected (0x80090326)");
    EXPECT_EQ(WithStatusCode("no credentials", 0x1A), "no credentials (0x0000001A)");
    EXPECT_EQ(WindowsErrorText(5), L"Windows error 5");
}

}  // namespace
