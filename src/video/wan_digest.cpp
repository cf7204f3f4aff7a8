/*
 * Computes the SHA-256 digest of a file by streaming it through an OpenSSL EVP context in
 * kWanHashChunk-sized reads, then renders the 32-byte result as lower-case hex. sha256_files_hex
 * runs sha256_file_hex over the data-parallel pool, one task per path, and gathers the results
 * back in input order.
 */
#include "video/wan_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "core/fd_closer.h"
#include "core/parallel.h"

namespace velmor {

namespace {

// Deleter that frees the EVP context on every return path, including the early error returns
// inside the read loop.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        // The high nibble comes first, so a byte 0xA7 gives 'a' then '7'.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

Result<std::string> sha256_file_hex(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    FdCloser closer{fd};
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // A failure to set up the context goes to fatal, not into the returned Result, so callers only
    // ever receive open and read errors.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 context cannot be set up");
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kWanHashChunk]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kWanHashChunk);
        if (got < 0) {
            // An interrupted read is retried. Any other error ends the hash with errno's error,
            // and FdCloser closes the descriptor on that return.
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A read of zero bytes is end of file, so an empty file gives the digest of no input.
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1)
            fatal("SHA-256 update failed");
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size())
        fatal("SHA-256 finalisation failed");
    return hex_lower(digest);
}

std::vector<Result<std::string>> sha256_files_hex(const std::vector<std::string>& paths) {
    // Each task writes only its own slot, so the slots need no lock. The optional lets the vector
    // be sized before any Result exists.
    std::vector<std::optional<Result<std::string>>> slots(paths.size());
    parallel_for_each(paths.size(), [&](std::size_t i) { slots[i].emplace(sha256_file_hex(paths[i])); });
    std::vector<Result<std::string>> out;
    out.reserve(paths.size());
    // This relies on parallel_for_each having run every index before it returns, so that each slot
    // is engaged when dereferenced.
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace velmor
