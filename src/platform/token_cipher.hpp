#pragma once
// The account tokens' cipher: the token key kept in the key file, and the Base64 text form of
// an encrypted token (nonce, ciphertext, tag under AES-256-GCM).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The 32-byte key from the key file at `key_file`. A missing file, or one of any other length,
// is replaced by a new random key (folders created as needed, file mode 0600); the new key is
// returned only once it is on disk. Errors: "read keyring: {}", "create key dir: {}",
// "write keyring: {}".
std::expected<std::string, std::string> load_or_create_key(const std::filesystem::path& key_file);

// Base64 of nonce (12 bytes, fresh each call) + ciphertext + tag (16 bytes).
// Errors: "cipher init: {}", "encrypt: {}".
std::expected<std::string, std::string> encrypt_token(std::string_view token, std::string_view key);

// The token back from encrypt_token's text. Errors: "base64 decode: {}", "ciphertext too short",
// "cipher init: {}", "decrypt failed: invalid key or corrupted data", "utf8: {}".
std::expected<std::string, std::string> decrypt_token(std::string_view text, std::string_view key);

}  // namespace ostrel::platform
