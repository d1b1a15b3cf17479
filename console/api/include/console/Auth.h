// Credentials of the console's users: password hashes (Argon2id), random tokens for sessions and
// API keys (only their SHA-256 is stored), time-based one-time codes (RFC 6238) and the login
// rate limit. Used by the HTTP API and by the `user` commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace console {

// Argon2id in libsodium's self-describing string form, with the interactive limits.
std::string HashPassword(std::string_view password);
// false for a wrong password and for a hash that cannot be read.
bool VerifyPassword(const std::string& hash, std::string_view password);
// A hash of a password nobody knows: verifying against it costs what verifying a real one costs,
// so an unknown user name answers as slowly as a wrong password.
const std::string& DummyPasswordHash();

// bytes random bytes as lowercase hex.
std::string RandomHex(std::size_t bytes);
std::string Sha256Hex(std::string_view data);
// Compares without leaking where the first difference is (lengths may differ).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// RFC 4648 base32 without padding (the form authenticator apps take).
std::string Base32Encode(std::string_view bytes);
std::optional<std::string> Base32Decode(std::string_view text);
// A new secret for a user: 20 random bytes, base32.
std::string NewTotpSecret();
// The 6-digit code of a base32 secret for a 30-second step number.
std::optional<std::string> TotpCode(const std::string& secretBase32, std::int64_t step);
// The step a code is valid for at nowMs (one step of clock drift either way), if any.
std::optional<std::int64_t> MatchTotp(const std::string& secretBase32, std::string_view code,
                                      std::int64_t nowMs);
// otpauth:// URI for enrolling an authenticator app.
std::string TotpUri(const std::string& issuer, const std::string& account, const std::string& secretBase32);
// The URI as an SVG QR code (black modules on white), empty when it cannot be encoded.
std::string QrSvg(const std::string& text);

// Failed logins in the last minute, counted so that nobody can lock another out:
// - per account and address: perPair failures make that address wait a minute for that account;
// - per account from all addresses, and per address over all accounts: past perAccount failures,
//   each further attempt waits a delay that starts at one second and doubles with every failure
//   (up to 60 s). Many addresses guessing one password only slow it down; its owner, failing
//   nothing from his own address, is delayed at worst, never shut out.
class LoginLimiter {
public:
    LoginLimiter(int perPair, int perAccount)
        : perPair_(std::max(1, perPair)), perAccount_(std::max(perPair_, perAccount))
    {
    }
    // 0 when account may try from address now, else the seconds to wait.
    int WaitSeconds(const std::string& account, const std::string& address, std::int64_t nowMs);
    void Failed(const std::string& account, const std::string& address, std::int64_t nowMs);
    // Forgets attempts older than a minute.
    void Prune(std::int64_t nowMs);

private:
    static constexpr std::size_t kMaxKeys = 100000;  // bounds memory under a flood of names
    static constexpr int kMaxDelaySeconds = 60;
    // Seconds until key may try again with the given limit: hard (a minute from the oldest
    // failure) or growing (a delay after the latest).
    int WaitLocked(const std::string& key, int limit, bool growing, std::int64_t nowMs);
    void FailedLocked(const std::string& key, int keep, std::int64_t nowMs);
    void DropOld(std::deque<std::int64_t>& times, std::int64_t nowMs);
    int perPair_;
    int perAccount_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace console
