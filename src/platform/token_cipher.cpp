#include "platform/token_cipher.hpp"

#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"

namespace ostrel::platform {

namespace {

constexpr const char* kDecryptFailed = "decrypt failed: invalid key or corrupted data";

}  // namespace

std::expected<std::string, std::string> load_or_create_key(const std::filesystem::path& key_file) {
    // Two savers (threads or processes) may find no key at once: the key file is created only
    // where none stands, and whoever loses that race uses the winner's key.
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(key_file, ec);
        if (exists) {
            // Read no further than a key's length: a longer file is no key and is replaced.
            auto existing = read_regular_file(key_file, kAesKeySize);
            if (!existing && !existing.error().too_large) return std::unexpected("read keyring: " + existing.error().text);
            if (existing && existing->size() == kAesKeySize) return std::move(*existing);
        }
        auto key = random_bytes(kAesKeySize);
        if (!key) return std::unexpected(key.error());
        if (key_file.has_parent_path()) {
            if (auto made = create_folders(key_file.parent_path()); !made)
                return std::unexpected("create key dir: " + made.error());
        }
        if (exists) {
            // A key file of the wrong length is no key: it is replaced. Owner-only: the file is
            // the secret that protects the stored tokens.
            if (auto written = write_file_atomic(key_file, *key, 0600); !written)
                return std::unexpected("write keyring: " + written.error());
            return key;
        }
        auto created = write_file_if_absent(key_file, *key, 0600);
        if (!created) return std::unexpected("write keyring: " + created.error());
        if (*created) return key;
        // Another saver's key now stands there: read it on the next round.
        if (attempt == 3) return std::unexpected(std::string("write keyring: File exists"));
    }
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
