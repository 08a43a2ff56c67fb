// Base64, UTF-8 checking, SHA-256, AES-256-GCM and the token cipher with its key file.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "models/text.hpp"
#include "platform/token_cipher.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace fs = std::filesystem;
using namespace ostrel::platform;
using ostrel::models::check_utf8;
using ostrel::test::file_mode;
using ostrel::test::TempDir;

namespace {

// Turns each pair of hex digits into one byte; an odd last digit is ignored because the loop needs
// two characters left.
std::string hex_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// 32 bytes is the AES-256 key length; changing the fill gives a second, different key.
std::string test_key(char fill = '\x42') { return std::string(32, fill); }


}  // namespace

// The foobar ladder covers endings with two, one and no padding characters. The loop then joins
// the start and the end of all 256 byte values, with n stepping by 37 up to 222. That gives
// lengths from 0 to 444 that hit every remainder mod 3.
TEST(Base64, EncodesRfc4648VectorsAndDecodesThemBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text).value(), plain) << text;
    }
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= every_byte.size(); n += 37) {
        auto bytes = every_byte.substr(0, n) + every_byte.substr(256 - n);
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    }
}

// Each error gives the offending byte's value and its offset. Zh== fails because h is 33, binary
// 100001, whose low four bits are dropped but are not zero. Newlines, blanks and the URL-safe -
// and _ are refused rather than skipped.
TEST(Base64, DecodingIsStrict) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zg", "Invalid padding"},                         // padding left off
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},                        // padding short
        {"Zg===", "Invalid padding"},                      // padding long
        {"Zm9v=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zm9vY", "Invalid input length: 5"},              // one character cannot make a byte
        {"Zh==", "Invalid last symbol 104, offset 1."},    // non-zero unused bits
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},        // white space anywhere
        {"Zm9v\r\nYg==", "Invalid symbol 13, offset 4."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm-_", "Invalid symbol 45, offset 2."},          // URL-safe alphabet
        {"Z=g=", "Invalid symbol 61, offset 1."},          // padding inside the data
        {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
    };
    for (auto [text, error] : cases) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

// The message counts the bytes taken so far in the bad sequence. In ab E2 82 A, a three-byte lead
// has one continuation before A, so it reports 2 bytes from index 2. A sequence cut off by the end
// of the input gets the separate "incomplete" wording.
TEST(Utf8, AcceptsWellFormedAndNamesTheFirstFault) {
    for (const char* ok : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                           "\xed\x9f\xbf"}) {
        EXPECT_TRUE(check_utf8(ok).has_value()) << ok;
    }
    const std::pair<std::string, const char*> bad[] = {
        {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong NUL
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"ab\xe2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xf0\x9f\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},           // stray continuation
        {"abc\xc3", "incomplete utf-8 byte sequence from index 3"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& [bytes, error] : bad) {
        auto r = check_utf8(bytes);
        ASSERT_FALSE(r.has_value()) << bytes;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 997 × 1003 = 999991, so the last update feeds the remaining 9 bytes, and the pieces cross
    // block edges at uneven points.
    Sha256 million;  // a million "a", fed in uneven pieces
    std::string piece(997, 'a');
    std::size_t left = 1000000;
    for (; left >= piece.size(); left -= piece.size()) million.update(piece);
    million.update(std::string(left, 'a'));
    EXPECT_EQ(million.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamsAFileAndPassesOnFileSystemErrors) {
    TempDir dir;
    std::string content;
    // The content grows past three times 65536 plus 123 bytes, so a reader that takes fixed pieces
    // ends on a partial one.
    for (int i = 0; content.size() < 3 * 65536 + 123; ++i) content += std::to_string(i) + "\n";
    ostrel::test::write_file(dir.path() + "/data.bin", content);
    EXPECT_EQ(sha256_file_hex(dir.path() + "/data.bin").value(), sha256_hex(content));
    ostrel::test::write_file(dir.path() + "/empty", "");
    EXPECT_EQ(sha256_file_hex(dir.path() + "/empty").value(), sha256_hex(""));
    EXPECT_EQ(sha256_file_hex(dir.path() + "/missing").error(), "No such file or directory");
    EXPECT_EQ(sha256_file_hex(dir.path()).error(), "Is a directory");
}

TEST(AesGcm, MatchesPublishedVectors) {
    // AES-256-GCM with an all-zero key and nonce (test cases 13 and 14 of the GCM submission).
    std::string key(32, '\0'), nonce(12, '\0');
    // The sealed output is the ciphertext followed by a 16-byte tag: empty input gives only the
    // tag, and 16 bytes give 32.
    EXPECT_EQ(aes256gcm_seal(key, nonce, "").value(), hex_bytes("530f8afbc74536b9a963b4f1c4cb738b"));
    auto sealed = aes256gcm_seal(key, nonce, std::string(16, '\0')).value();
    EXPECT_EQ(sealed, hex_bytes("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(aes256gcm_open(key, nonce, sealed).value(), std::string(16, '\0'));
    auto short_key = aes256gcm_seal(std::string(31, '\0'), nonce, "x");
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().stage, CipherError::Stage::Init);
}

// A token text is base64 of a 12-byte nonce, the ciphertext and a 16-byte tag, n + 28 bytes in
// all. Base64 uses four characters for each started three bytes, so an empty token gives 4 × ((0 +
// 28 + 2) / 3) = 40 characters.
TEST(TokenCipher, RoundTripsAndTextLength) {
    std::string long_token;
    while (long_token.size() < 5000) long_token += "Jeton d'accès Ω≈ç√ 令牌 🔑 ";
    const auto key = test_key();
    for (const std::string& token : {std::string(), std::string("x"), long_token}) {
        auto first = encrypt_token(token, key).value();
        auto second = encrypt_token(token, key).value();
        EXPECT_NE(first, second) << "a fresh nonce each time";
        const std::size_t expected_len = 4 * ((token.size() + 28 + 2) / 3);
        EXPECT_EQ(first.size(), expected_len);
        EXPECT_EQ(second.size(), expected_len);
        EXPECT_EQ(decrypt_token(first, key).value(), token);
        EXPECT_EQ(decrypt_token(second, key).value(), token);
    }
}

// Any single changed bit must fail with one shared message, wherever it lands. Fewer than 13
// decoded bytes is reported as too short, while 13 or 27 bytes get past that check and fail
// authentication instead.
TEST(TokenCipher, RefusesForeignOrDamagedTexts) {
    const auto key = test_key();
    const std::string text = encrypt_token("secret-token", key).value();
    const std::string failed = "decrypt failed: invalid key or corrupted data";
    EXPECT_EQ(decrypt_token(text, test_key('\x43')).error(), failed);

    // Any one changed byte: nonce, ciphertext or tag.
    const std::string bytes = base64_decode(text).value();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string changed = bytes;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_EQ(decrypt_token(base64_encode(changed), key).error(), failed) << "byte " << i;
    }

    const std::pair<std::string, std::string> cases[] = {
        {"", "ciphertext too short"},
        {base64_encode(std::string(12, 'n')), "ciphertext too short"},
        {base64_encode(std::string(13, 'n')), failed},
        {base64_encode(std::string(27, 'n')), failed},
    };
    for (const auto& [input, error] : cases) EXPECT_EQ(decrypt_token(input, key).error(), error) << input;

    // 29 bytes leave a remainder of 2 mod 3, so base64 adds one =. Both base64 failures below
    // carry the decoding step's prefix.
    std::string padded = encrypt_token("a", key).value();  // 29 bytes: ends with "="
    ASSERT_EQ(padded.back(), '=');
    EXPECT_EQ(decrypt_token(padded.substr(0, padded.size() - 1), key).error(), "base64 decode: Invalid padding");
    std::string broken = text;
    broken.insert(8, "\n");
    EXPECT_EQ(decrypt_token(broken, key).error(), "base64 decode: Invalid symbol 10, offset 8.");
}

// A plaintext that seals fine but is not UTF-8 fails after authentication with the utf8 prefix, so
// decrypt_token returns only valid text.
TEST(TokenCipher, EmptyTokenIsTwentyEightBytesAndNonUtf8PlaintextFails) {
    const auto key = test_key();
    EXPECT_EQ(base64_decode(encrypt_token("", key).value())->size(), 28u);
    const std::string nonce(12, 'n');
    auto sealed = aes256gcm_seal(key, nonce, "ok\xff").value();
    EXPECT_EQ(decrypt_token(base64_encode(nonce + sealed), key).error(),
              "utf8: invalid utf-8 sequence of 1 bytes from index 2");
}

// Missing parent folders are created. The file holds exactly the 32 raw bytes with mode 0600, and
// the next call returns the same key. It is the only entry in its folder, so nothing is left over
// from writing it.
TEST(KeyFile, CreatesFolderAndOwnerOnlyFile) {
    TempDir dir;
    const fs::path key_file = fs::path(dir.path()) / "a" / "b" / "keyring";
    auto key = load_or_create_key(key_file).value();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(ostrel::test::read_file(key_file), key);
    EXPECT_EQ(file_mode(key_file), 0600u);
    EXPECT_EQ(load_or_create_key(key_file).value(), key);
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);
}

// Any 32 bytes are used as they are, including NUL, newline and 0xFF. Files of 0, 31 or 33 bytes
// are replaced by a fresh 32-byte key with mode 0600.
TEST(KeyFile, UsesAnyThirtyTwoBytesAndReplacesOtherLengths) {
    TempDir dir;
    const fs::path key_file = fs::path(dir.path()) / "keyring";
    const std::string odd_key = std::string("\0\n\r=", 4) + std::string(28, '\xff');
    ostrel::test::write_file(key_file, odd_key);
    EXPECT_EQ(load_or_create_key(key_file).value(), odd_key);
    for (std::size_t len : {0, 31, 33}) {
        const std::string old(len, 'k');
        ostrel::test::write_file(key_file, old);
        auto key = load_or_create_key(key_file).value();
        EXPECT_EQ(key.size(), 32u) << len;
        EXPECT_EQ(ostrel::test::read_file(key_file), key) << len;
        EXPECT_EQ(file_mode(key_file), 0600u);
    }
}

// A folder at the key path fails at the read step, and a parent path that runs through a plain
// file fails at folder creation; each message names its step.
TEST(KeyFile, FileSystemFailuresNameTheStep) {
    TempDir dir;
    fs::create_directory(fs::path(dir.path()) / "keyring");
    EXPECT_EQ(load_or_create_key(fs::path(dir.path()) / "keyring").error(), "read keyring: Is a directory");
    ostrel::test::write_file(dir.path() + "/plain-file", "x");
    auto under_file = load_or_create_key(fs::path(dir.path()) / "plain-file" / "sub" / "keyring");
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().starts_with("create key dir: ")) << under_file.error();
}
