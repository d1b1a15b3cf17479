/*
 * Hashes and checks passwords, makes random tokens and digests, handles time-based one-time codes,
 * draws QR codes and slows repeated login failures. A new secret is random bytes in Base32;
 * checking a code decodes that secret, runs HMAC-SHA1 over a 30-second step number and compares in
 * constant time. The login limiter keeps recent failure times per key in one map behind a mutex:
 * one call reports the wait, another records a failure, and a sweep drops keys with nothing
 * recent. Time comes in as milliseconds from the caller.
 */
#include "console/Auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <qrencode.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace console {
namespace {

void InitSodium()
{
    // sodium_init returns 1 when already initialised, so only a negative result is a failure. The
    // static makes this run once, even across threads, and a failure is remembered: later calls
    // throw too.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

std::string Hex(const unsigned char* data, std::size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

// The result carries its own salt and cost settings, so hashing one password twice gives different
// strings, and checking needs VerifyPassword rather than a string comparison.
std::string HashPassword(std::string_view password)
{
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool VerifyPassword(const std::string& hash, std::string_view password)
{
    InitSodium();
    // A valid hash plus its terminating zero fits in crypto_pwhash_STRBYTES, so anything longer
    // cannot be one.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Hash of a random password that is not kept. The first call pays for the hashing; later calls
// return the same string, which has the same cost settings as real hashes.
const std::string& DummyPasswordHash()
{
    static const std::string hash = HashPassword(RandomHex(16));
    return hash;
}

std::string RandomHex(std::size_t bytes)
{
    InitSodium();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string Sha256Hex(std::string_view data)
{
    InitSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return Hex(digest, sizeof digest);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b)
{
    // Compare digests so that the time does not depend on the contents or the common prefix.
    InitSodium();
    unsigned char da[crypto_hash_sha256_BYTES], db[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(da, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    crypto_hash_sha256(db, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    return sodium_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

// Bits collect at the low end of buffer and leave five at a time from the top. For "f" (0x66),
// 01100 gives M, and the remaining 110 is padded to 11000, giving Y. No '=' padding is written.
std::string Base32Encode(std::string_view bytes)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<std::string> Base32Decode(std::string_view text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // strchr also finds the terminating zero of the table, so a zero character needs its own
        // check below.
        const char* at = std::strchr(kBase32, c);
        if (c == '\0' || at == nullptr) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(at - kBase32);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 255);
            bits -= 8;
        }
    }
    // Fewer than eight leftover bits are dropped: "MY" holds ten bits and yields one byte. Empty
    // text decodes to an empty string, not nullopt, so TotpCode tests for that separately.
    return out;
}

std::string NewTotpSecret()
{
    InitSodium();
    // 20 bytes are 160 bits, which make exactly 32 Base32 characters with none left over.
    std::string raw(20, '\0');
    randombytes_buf(raw.data(), raw.size());
    return Base32Encode(raw);
}

std::optional<std::string> TotpCode(const std::string& secretBase32, std::int64_t step)
{
    auto key = Base32Decode(secretBase32);
    if (!key || key->empty() || step < 0) return std::nullopt;
    unsigned char counter[8];
    // The counter goes into the HMAC as eight bytes, most significant first, so it is filled from
    // the end.
    for (int i = 7; i >= 0; --i) {
        counter[i] = static_cast<unsigned char>(step & 255);
        step >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter, sizeof counter, mac,
             &macSize) == nullptr ||
        macSize < 20)
        return std::nullopt;
    // The offset is at most 15, so the four bytes read end at index 18 at the latest, inside the
    // 20 bytes checked above. Masking the top bit keeps the value within 31 bits.
    const int offset = mac[macSize - 1] & 15;
    const std::uint32_t value =
        ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
    char text[8];
    // Leading zeros are part of the code: a remainder of 5924 becomes "005924".
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
    return std::string(text);
}

// Returns the step that matched, not just success. At 59000 ms the current step is 1, so codes for
// steps 1, 0 and 2 are accepted, which tolerates a clock one period off.
std::optional<std::int64_t> MatchTotp(const std::string& secretBase32, std::string_view code,
                                      std::int64_t nowMs)
{
    if (code.size() != 6) return std::nullopt;
    const std::int64_t now = nowMs / 30000;
    for (std::int64_t step : {now, now - 1, now + 1}) {
        auto expected = TotpCode(secretBase32, step);
        if (expected && ConstantTimeEquals(*expected, code)) return step;
    }
    return std::nullopt;
}

namespace {
std::string UriEscape(const std::string& text)
{
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and %02X must print
    // exactly two digits to fit buf.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}
}  // namespace

std::string TotpUri(const std::string& issuer, const std::string& account, const std::string& secretBase32)
{
    // The secret is not escaped because Base32Encode emits only letters and digits. Algorithm,
    // digits and period must stay in step with TotpCode and MatchTotp.
    return "otpauth://totp/" + UriEscape(issuer) + ":" + UriEscape(account) + "?secret=" + secretBase32 +
           "&issuer=" + UriEscape(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

std::string QrSvg(const std::string& text)
{
    QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (code == nullptr) return {};
    const int size = code->width;
    // Four blank modules on each side form the quiet zone scanners need; a 21-module code gives a
    // 29-unit view box.
    const int border = 4;
    const int full = size + 2 * border;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(full) +
                      " " + std::to_string(full) +
                      "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                      "fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The lowest bit of each module byte marks it dark; the other bits describe its role
            // and are ignored.
            if (code->data[y * size + x] & 1)
                svg += "M" + std::to_string(x + border) + "," + std::to_string(y + border) + "h1v1h-1z";
        }
    }
    svg += "\"/></svg>";
    QRcode_free(code);
    return svg;
}

// Relies on times being in ascending order. A failure exactly 60000 ms old is dropped.
void LoginLimiter::DropOld(std::deque<std::int64_t>& times, std::int64_t nowMs)
{
    while (!times.empty() && times.front() <= nowMs - 60000) times.pop_front();
}

// The caller must hold mutex_, and limit must be at least 1, or an empty deque would reach front()
// or back().
int LoginLimiter::WaitLocked(const std::string& key, int limit, bool growing, std::int64_t nowMs)
{
    auto it = failures_.find(key);
    if (it == failures_.end()) return 0;
    auto& times = it->second;
    DropOld(times, nowMs);
    const int count = static_cast<int>(times.size());
    if (count < limit) return 0;
    std::int64_t until;
    if (growing) {
        // With a limit of 10, 12 failures give an excess of 2 and a delay of 4 seconds after the
        // latest one. Capping the excess at 6 stops the doubling at 64, and kMaxDelaySeconds may
        // cap it sooner.
        const int excess = std::min(count - limit, 6);
        until = times.back() + std::min<std::int64_t>(kMaxDelaySeconds, std::int64_t{1} << excess) * 1000;
    } else {
        // FailedLocked keeps only limit entries for these keys, so once the oldest ages out the
        // count falls below the limit.
        until = times.front() + 60000;
    }
    if (until <= nowMs) return 0;
    // Rounds up, so 1 ms left reports 1 second rather than 0, which would mean no wait.
    return static_cast<int>((until - nowMs + 999) / 1000);
}

int LoginLimiter::WaitSeconds(const std::string& account, const std::string& address, std::int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The longest of the three waits applies. Prefixes keep the kinds of key apart in the shared
    // map, and the newline separates account from address.
    return std::max({WaitLocked("p:" + account + "\n" + address, perPair_, false, nowMs),
                     WaitLocked("n:" + account, perAccount_, true, nowMs),
                     WaitLocked("a:" + address, perAccount_, true, nowMs)});
}

void LoginLimiter::FailedLocked(const std::string& key, int keep, std::int64_t nowMs)
{
    // A key already present does not grow the table, so it skips the sweep.
    if (failures_.size() >= kMaxKeys && failures_.find(key) == failures_.end()) {
        // A flood of distinct keys (it takes many addresses, each limited itself): drop what has
        // aged out, and if the table is still full start over rather than grow without bound.
        for (auto it = failures_.begin(); it != failures_.end();) {
            DropOld(it->second, nowMs);
            it = it->second.empty() ? failures_.erase(it) : std::next(it);
        }
        if (failures_.size() >= kMaxKeys) failures_.clear();
    }
    auto& times = failures_[key];
    times.push_back(nowMs);
    while (static_cast<int>(times.size()) > keep) times.pop_front();
}

void LoginLimiter::Failed(const std::string& account, const std::string& address, std::int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // More than the limit is never needed to decide; the growing delay needs a few more.
    FailedLocked("p:" + account + "\n" + address, perPair_, nowMs);
    // Seven entries beyond the limit let the excess in WaitLocked reach its cap of 6.
    FailedLocked("n:" + account, perAccount_ + 7, nowMs);
    FailedLocked("a:" + address, perAccount_ + 7, nowMs);
}

// WaitLocked empties old deques but leaves their keys in the map; this removes them.
void LoginLimiter::Prune(std::int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = failures_.begin(); it != failures_.end();) {
        DropOld(it->second, nowMs);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

}  // namespace console
