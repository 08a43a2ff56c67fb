#include "platform/token_cipher.hpp"

#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"

namespace ostrel::platform {

namespace {

constexpr const char* kDecryptFailed = "decrypt failed: invalid key or corrupted data";

}  // namespace

std::expected<std::string, std::string> load_or_create_key(const std::filesystem::path& key_file) {
    std::error_code ec;
    if (std::filesystem::exists(key_file, ec)) {
        auto existing = read_whole_file(key_file);
        if (!existing) return std::unexpected("read keyring: " + existing.error());
        if (existing->size() == kAesKeySize) return std::move(*existing);
    }
    auto key = random_bytes(kAesKeySize);
    if (!key) return std::unexpected(key.error());
    if (key_file.has_parent_path()) {
        if (auto made = create_folders(key_file.parent_path()); !made)
            return std::unexpected("create key dir: " + made.error());
    }
    // Owner-only: the file is the secret that protects the stored tokens.
    if (auto written = write_file_atomic(key_file, *key, 0600); !written)
        return std::unexpected("write keyring: " + written.error());
    return key;
}

std::expected<std::string, std::string> encrypt_token(std::string_view token, std::string_view key) {
    auto nonce = random_bytes(kGcmNonceSize);
    if (!nonce) return std::unexpected("encrypt: " + nonce.error());
    auto sealed = aes256gcm_seal(key, *nonce, token);
    if (!sealed) {
        const char* step = sealed.error().stage == CipherError::Stage::Init ? "cipher init: " : "encrypt: ";
        return std::unexpected(step + sealed.error().text);
    }
    return base64_encode(*nonce + *sealed);
}

std::expected<std::string, std::string> decrypt_token(std::string_view text, std::string_view key) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected("base64 decode: " + bytes.error());
    if (bytes->size() <= kGcmNonceSize) return std::unexpected(std::string("ciphertext too short"));
    std::string_view all(*bytes);
    auto plain = aes256gcm_open(key, all.substr(0, kGcmNonceSize), all.substr(kGcmNonceSize));
    if (!plain) {
        if (plain.error().stage == CipherError::Stage::Init)
            return std::unexpected("cipher init: " + plain.error().text);
        return std::unexpected(std::string(kDecryptFailed));
    }
    if (auto utf8 = models::check_utf8(*plain); !utf8) return std::unexpected("utf8: " + utf8.error());
    return std::move(*plain);
}

}  // namespace ostrel::platform
