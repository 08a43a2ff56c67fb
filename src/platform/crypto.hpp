#pragma once
// Hashing, the token cipher's primitives and random bytes, on OpenSSL 3 (EVP).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::platform {

// An incremental digest: SHA-1 or SHA-256.
class Hasher {
public:
    enum class Algorithm { Sha1, Sha256 };
    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(std::string_view bytes);
    std::string hex_digest();  // lower-case hexadecimal; ends the computation

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Incremental SHA-256.
class Sha256 : public Hasher {
public:
    Sha256() : Hasher(Algorithm::Sha256) {}
};

std::string sha256_hex(std::string_view bytes);

// SHA-1 of `bytes`, lower-case hexadecimal (content-addressed game files are named by it).
std::string sha1_hex(std::string_view bytes);

// Streams the file through SHA-256 in fixed-size pieces (flat memory whatever its size).
// The error is the file system's text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file);

// Cryptographically strong random bytes from the system source.
std::expected<std::string, std::string> random_bytes(std::size_t count);

// Why an AES-256-GCM call failed: setting the cipher up with the key and nonce (Init), or
// processing the data (Process: for open, a tag that does not match or sealed data shorter
// than a tag). `text` is the cipher's own wording.
struct CipherError {
    enum class Stage { Init, Process } stage;
    std::string text;
};

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM, 12-byte nonce, 16-byte tag, no associated data. The sealed form is
// ciphertext followed by the tag. open checks the tag (in constant time) and returns
// nothing of the plaintext when it does not match.
std::expected<std::string, CipherError> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext);
std::expected<std::string, CipherError> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view sealed);

}  // namespace ostrel::platform
