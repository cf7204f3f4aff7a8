/*
 * Works out how many tokens a generation may produce. The limit starts at the model's context
 * length and can be lowered by the VELMOR_CTX environment value and by the engine's own position
 * count, whichever is smaller. The prompt length is then subtracted, and the result is capped at
 * the requested maximum.
 */
#include "llm/context_limit.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <cstdlib>

#include "core/error.h"
#include "core/format.h"
#include "core/utf8.h"
#include "llm/engine.h"

namespace velmor {

namespace {
constexpr std::uint64_t kMinCap = 2048;
}  // namespace

std::optional<std::uint64_t> parse_ctx_cap(std::string_view text) { return parse_decimal_u64(text); }

// A missing, non-UTF-8 or unparseable value means no cap. Small values are raised to 2048, so
// "512" gives 2048.
std::optional<std::uint64_t> velmor_ctx_cap(const char* value) {
    if (!value || !utf8_valid(value)) return std::nullopt;
    const auto v = parse_ctx_cap(value);
    if (!v) return std::nullopt;
    return std::max(*v, kMinCap);
}

std::uint64_t context_limit(const ModelHparams& hp, std::optional<std::uint64_t> cap) {
    return cap ? std::min(hp.context_length, *cap) : hp.context_length;
}

std::uint64_t generation_limit(const ModelHparams& hp, const Engine& engine) {
    std::optional<std::uint64_t> cap = velmor_ctx_cap(std::getenv("VELMOR_CTX"));
    // When the engine reports a position count, it replaces a missing cap or tightens a larger
    // one.
    if (const auto positions = engine.context_positions()) cap = cap ? std::min(*cap, *positions) : *positions;
    return context_limit(hp, cap);
}

Result<std::uint64_t> tokens_within_limit(std::uint64_t prompt_len, std::uint64_t max_tokens, std::uint64_t limit) {
    if (prompt_len > limit)
        return fail("prompt of " + std::to_string(prompt_len) + " tokens exceeds the context length of " +
                    std::to_string(limit) + " tokens");
    // For example, a prompt of 100 tokens, a limit of 4096 and a maximum of 5000 give 3996. A
    // prompt exactly at the limit gives 0.
    return std::min(max_tokens, limit - prompt_len);
}

std::uint64_t bounded_max_tokens(std::uint64_t prompt_len, std::uint64_t max_tokens, std::uint64_t limit) {
    const Result<std::uint64_t> bounded = tokens_within_limit(prompt_len, max_tokens, limit);
    // Exceeding the limit aborts here, where tokens_within_limit would instead return the error.
    if (!bounded) fatal(bounded.error().message());
    return *bounded;
}

}  // namespace velmor
