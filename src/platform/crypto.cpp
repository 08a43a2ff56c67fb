/*
 * Wraps OpenSSL for SHA-1 and SHA-256 digests in hex, random bytes, and AES-256-GCM sealing.
 * Hasher keeps an EVP digest context behind Impl and throws std::runtime_error on any OpenSSL
 * failure, while the file hash, random and cipher functions report failures as values.
 * aes256gcm_seal returns the ciphertext followed by the kGcmTagSize-byte tag, and aes256gcm_open
 * expects exactly that layout under the same key and nonce. Both cipher functions run gcm_init and
 * then gcm_update on a CipherCtx that frees itself.
 */
#include "platform/crypto.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "models/text.hpp"
#include "platform/fs.hpp"

namespace ostrel::platform {

namespace {

// The text of the oldest queued OpenSSL error (the queue is cleared), or `fallback`.
std::string openssl_error(const char* fallback) {
    // Only the oldest error is reported, and the whole queue is cleared so that a later failure
    // does not pick up leftover entries.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}


const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Owns one cipher context, freed on every path. Allocation can fail and leave ctx null, which
// gcm_init checks before any use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

std::unexpected<CipherError> cipher_error(CipherError::Stage stage, const char* fallback) {
    return std::unexpected(CipherError{stage, openssl_error(fallback)});
}

// Sets up AES-256-GCM for one direction with the key and the 12-byte nonce.
std::expected<void, CipherError> gcm_init(CipherCtx& c, bool encrypt, std::string_view key, std::string_view nonce) {
    using enum CipherError::Stage;
    // A wrong length is caught here, before OpenSSL could read past the end of a short key or
    // nonce.
    if (key.size() != kAesKeySize) return std::unexpected(CipherError{Init, "invalid key length"});
    if (nonce.size() != kGcmNonceSize) return std::unexpected(CipherError{Init, "invalid nonce length"});
    if (c.ctx == nullptr) return cipher_error(Init, "cannot allocate cipher context");
    // The steps must come in this order. The first call picks the cipher and direction, the nonce
    // length is set next, and the last call loads key and nonce while -1 keeps the direction.
    if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce), -1) != 1)
        return cipher_error(Init, "cipher setup failed");
    return {};
}

// Runs `in` through the cipher into `out` (same length), in pieces that fit an int.
bool gcm_update(CipherCtx& c, std::string_view in, std::string& out) {
    // GCM output is as long as its input, so `out` is sized once and filled in place.
    out.resize(in.size());
    std::size_t done = 0;
    while (done < in.size()) {
        // EVP_CipherUpdate takes an int length, so input goes in pieces of at most INT_MAX/2
        // (1073741823) bytes. For example, 3221225472 bytes go in as three full pieces plus 3
        // bytes.
        int piece = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
        int written = 0;
        if (EVP_CipherUpdate(c.ctx, bytes_of(out) + done, &written, bytes_of(in) + done, piece) != 1 ||
            written != piece)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

}  // namespace

struct Hasher::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// Any algorithm other than Sha1 selects SHA-256.
Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    const EVP_MD* md = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1)
        throw std::runtime_error("digest: " + openssl_error("init failed"));
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("digest: " + openssl_error("update failed"));
}

// Finalizes the digest; the length comes from OpenSSL and depends on the algorithm chosen in the
// constructor.
std::string Hasher::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1)
        throw std::runtime_error("digest: " + openssl_error("final failed"));
    return models::to_hex(md, len);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

std::string sha1_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1: " + openssl_error("digest failed"));
    return models::to_hex(md, len);
}

// Opening errors are passed on unchanged. The file is then hashed in 64 KiB pieces on the heap,
// reads interrupted by a signal are retried, and the loop ends at the read that returns 0.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file) {
    auto opened = RegularFile::open(file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = opened->fd();
    Sha256 h;
    static constexpr std::size_t kPiece = 64 * 1024;
    auto buf = std::make_unique<char[]>(kPiece);
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kPiece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
    return h.hex_digest();
}

std::expected<std::string, std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // The kernel's source first: it needs no set-up, where OpenSSL's generator costs a millisecond
    // or two the first time (the bridge token is made on the way to the window).
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps going. A zero or failed
    // return other than EINTR stops it and falls through to OpenSSL. A count of 0 returns an empty
    // string at once.
    while (filled < count) {
        ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == count) return out;
    // RAND_bytes refills the whole buffer and takes an int count, so counts above INT_MAX fail
    // here.
    if (count > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes_of(out), static_cast<int>(count)) != 1)
        return std::unexpected("random source: " + openssl_error("no random bytes"));
    return out;
}

std::expected<std::string, CipherError> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext) {
    CipherCtx c;
    if (auto init = gcm_init(c, true, key, nonce); !init) return std::unexpected(init.error());
    // GCM encrypts at most 2^36 - 32 bytes under one nonce.
    if (plaintext.size() > (std::uint64_t{1} << 36) - 32)
        return std::unexpected(CipherError{CipherError::Stage::Process, "plaintext too long"});
    std::string out;
    unsigned char spare[kGcmTagSize];  // GCM writes nothing at the end
    int final_len = 0;
    if (!gcm_update(c, plaintext, out) || EVP_EncryptFinal_ex(c.ctx, spare, &final_len) != 1)
        return cipher_error(CipherError::Stage::Process, "encryption failed");
    // The tag is appended after the ciphertext; for example, a 100-byte plaintext yields 100 bytes
    // plus kGcmTagSize.
    std::size_t body = out.size();
    out.resize(body + kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), bytes_of(out) + body) != 1)
        return cipher_error(CipherError::Stage::Process, "encryption failed");
    return out;
}

std::expected<std::string, CipherError> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view sealed) {
    CipherCtx c;
    if (auto init = gcm_init(c, false, key, nonce); !init) return std::unexpected(init.error());
    if (sealed.size() < kGcmTagSize)
        return std::unexpected(CipherError{CipherError::Stage::Process, "sealed data shorter than its tag"});
    // The last kGcmTagSize bytes are the tag and everything before them is the ciphertext. The tag
    // is copied because the tag control call takes a writable pointer.
    std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
    std::string tag(sealed.substr(body.size()));
    std::string out;
    unsigned char spare[kGcmTagSize];  // GCM writes nothing at the end
    int final_len = 0;
    // The tag is compared in EVP_DecryptFinal_ex (constant time); on a mismatch the output is
    // dropped unseen.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
        !gcm_update(c, body, out) || EVP_DecryptFinal_ex(c.ctx, spare, &final_len) != 1) {
        // Any plaintext decrypted before the failure is wiped so that the discarded buffer holds
        // none of it.
        OPENSSL_cleanse(out.data(), out.size());
        return cipher_error(CipherError::Stage::Process, "authentication failed");
    }
    return out;
}

}  // namespace ostrel::platform
