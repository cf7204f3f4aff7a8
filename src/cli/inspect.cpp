// Tensor list, tokenisation report and the GEMV check report.
#include "cli/inspect.h"

#include "cli/console.h"
#include "core/error.h"
#include "core/format.h"
#include "formats/ggml_types.h"
#include "text/chat_template.h"
#if defined(VELMOR_GPU_BUILD)
#include "gpu/verify_gemv.h"
#endif

namespace velmor {

namespace {

// Padding counts characters, not bytes; a longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" stored as two
    // bytes counts as one character.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

std::string pad_left(const std::string& text, std::size_t width) {
    // Counts bytes, which matches characters for the decimal strings it is given here.
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

template <class T, class Show>
std::string list_of(const std::vector<T>& items, Show show) {
    // Gives "[a, b, c]" for three items and "[]" for an empty vector.
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

}  // namespace

void run_list_tensors(const GgufFile& file) {
    std::string out;
    for (const TensorInfo& t : file.tensors) {
        // A name longer than 60 characters is kept whole, so the type and dims columns shift on
        // that line.
        out += pad_right(t.name, 60);
        out += " type=" + std::to_string(t.ggml_type) + " dims=" + debug_list(t.dims) + "\n";
    }
    write_stdout_flushed(out);
}

std::vector<std::string> token_pieces(const std::vector<std::uint32_t>& ids, const Tokenizer& tokenizer) {
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    // Decoding each id alone gives exactly one piece per id, so the pieces list lines up with the
    // ids list.
    for (std::uint32_t id : ids) pieces.push_back(decode_tokens(tokenizer, {id}));
    return pieces;
}

void run_tokenize(const Args& args, const std::optional<Tokenizer>& tokenizer) {
    // The default applies only when --tokenize is the last argument; "--tokenize --chat" tokenizes
    // the text "--chat" and also turns on chat rendering.
    const std::string text = flag_value(args, "--tokenize").value_or("Hello, world!");
    // The text is read first, but without a tokenizer only "no tokenizer" is printed.
    if (!tokenizer) {
        write_stdout_flushed("no tokenizer\n");
        return;
    }
    // With --chat the ids come from rendering the chat template around a single user message
    // holding the text, not from encoding the bare text.
    const std::vector<std::uint32_t> ids = has_flag(args, "--chat")
                                               ? render_chat_template(*tokenizer, {ChatMessage{"user", text}})
                                               : encode_text(*tokenizer, text);
    std::string out = "text   : " + text + "\n";
    out += "n_tok  : " + std::to_string(ids.size()) + "\n";
    out += "ids    : " + list_of(ids, [](std::uint32_t id) { return std::to_string(id); }) + "\n";
    out += "pieces : " + list_of(token_pieces(ids, *tokenizer), [](const std::string& p) { return debug_quote(p); }) + "\n";
    write_stdout_flushed(out);
}

#if defined(VELMOR_GPU_BUILD)
void run_verify_gemv(const std::shared_ptr<const GgufFile>& file) {
    // The lambda adapts verify_gemv to the GpuGemv callable that run_gemv_check passes on to
    // check_gemv.
    run_gemv_check(*file, [](std::span<const float> x, std::span<const std::uint8_t> w, GgmlType type,
                             std::uint64_t in, std::uint64_t out) { return verify_gemv(x, w, type, in, out); });
}
#else
// Keeps the same signature so run_lm_mode calls it in both builds; the mode still returns status
// 0.
void run_verify_gemv(const std::shared_ptr<const GgufFile>&) { write_stdout_flushed("--verify-gemv requires a CUDA build\n"); }
#endif

std::string gemv_report_line(GgmlType type, std::string_view name, std::uint64_t in, std::uint64_t out,
                             const GemvComparison& c) {
    // For type 8 and in=4096 the line starts "type   8  " and contains "in=  4096"; a value wider
    // than its column is printed whole.
    return "type " + pad_left(std::to_string(type), 3) + "  " + pad_right(name, 40) + "  in=" +
           pad_left(std::to_string(in), 6) + " out=" + pad_left(std::to_string(out), 6) +
           "  maxdiff=" + format_fixed(c.maxdiff, 5) + "  rel=" + format_fixed(c.rel, 5) + "  " +
           (c.ok ? "OK" : "*** MISMATCH ***");
}

void run_gemv_check(const GgufFile& file, const GpuGemv& gpu) {
    // Each report line is written and flushed from the callback as that matrix is checked, so
    // lines appear one by one instead of at the end.
    check_gemv(file, gpu, [](const GemvCheck& c) {
        write_stdout_flushed(gemv_report_line(c.type, c.name, c.in, c.out, c.comparison) + "\n");
    });
}

}  // namespace velmor
