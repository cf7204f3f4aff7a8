/*
 * Sends each UMT5 projection to a matrix kernel after checking the weight's element count.
 * umt5_matmul reads VELMOR_UMT5_MATMUL on every call and treats a value that is not valid UTF-8 as
 * unset. It then asks umt5_matmul_route whether a Q4_K or Q6_K weight goes to its dedicated
 * kernel, possibly with stream-K emulation; all other weights go to the general quant_matmul.
 */
#include "video/umt5_matmul.h"

#include <cstdlib>
#include <string>

#include "core/utf8.h"
#include "formats/weight_views.h"

namespace velmor {

namespace {

// The worker count handed to StreamKEmulation, alongside the caller's column count.
constexpr std::uint64_t kStreamKWorkers = 36;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Umt5MatmulRoute umt5_matmul_route(std::string_view mode, std::string_view name, GgmlType type,
                                  std::uint64_t columns) {
    // Roles come from substrings of the tensor name: enc.blk.0.attn_q.weight, for example, matches
    // .attn_q. and so counts as qkv and attention.
    const bool qkv = contains(name, ".attn_q.") || contains(name, ".attn_k.") || contains(name, ".attn_v.");
    const bool attention = qkv || contains(name, ".attn_o.");
    const bool ffn = contains(name, ".ffn_");
    const bool down = contains(name, ".ffn_down.");
    // An unknown or empty mode matches no branch and leaves eligible false. The stream-K modes set
    // both flags to the same value, and the last mode excludes any tensor named .ffn_down.
    // whatever its type.
    bool eligible = false;
    bool stream_k = false;
    if (mode == "q4") eligible = type == ggml::Q4_K;
    else if (mode == "q6") eligible = type == ggml::Q6_K;
    else if (mode == "all") eligible = true;
    else if (mode == "qkv") eligible = qkv;
    else if (mode == "ffn") eligible = ffn;
    else if (mode == "attention") eligible = attention;
    else if (mode == "cuda_stream_k_36") eligible = stream_k = true;
    else if (mode == "cuda_stream_k_36_attention") eligible = stream_k = attention;
    else if (mode == "cuda_stream_k_36_except_q6_down") eligible = stream_k = !down;
    Umt5MatmulRoute route;
    // Eligibility alone is not enough, since dedicated kernels exist only for Q4_K and Q6_K; mode
    // all still leaves every other type on quant_matmul.
    if (eligible && (type == ggml::Q4_K || type == ggml::Q6_K)) {
        route.dedicated = true;
        if (stream_k) route.stream_k = StreamKEmulation{columns, kStreamKWorkers};
    }
    return route;
}

std::vector<float> umt5_matmul(const GgufFile& gguf, std::uint64_t columns, std::span<const float> x,
                               const TensorInfo& weight, std::uint64_t in, std::uint64_t out,
                               std::uint64_t rows) {
    const std::span<const std::uint8_t> bytes = tensor_bytes(gguf, weight);
    const char* env = std::getenv("VELMOR_UMT5_MATMUL");
    std::string_view mode = env ? std::string_view(env) : std::string_view();
    if (!utf8_valid(mode)) mode = {};
    // The kernels check x against rows * in; the weight's own element count
    // must cover the out x in matrix too, or the kernels would read another
    // tensor's bytes.
    if (weight.n_elements() != checked_mul(in, out))
        fatal("UMT5 weight " + weight.name + " has " + std::to_string(weight.n_elements()) + " elements; expected " +
              std::to_string(in) + " x " + std::to_string(out));
    const Umt5MatmulRoute route = umt5_matmul_route(mode, weight.name, weight.ggml_type, columns);
    if (route.dedicated) {
        if (weight.ggml_type == ggml::Q4_K) return quant_matmul_q4k(x, bytes, in, out, rows, route.stream_k);
        return quant_matmul_q6k(x, bytes, in, out, rows, route.stream_k);
    }
    return quant_matmul(x, bytes, weight.ggml_type, in, out, rows);
}

}  // namespace velmor
