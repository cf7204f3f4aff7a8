// The five prompt formats, tried in order of preference: the built-in channel
// format, the model's Jinja template, ChatML, tagged turns, plain text.
#include "text/chat_template.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/unicode.h"
#include "text/jinja/jinja.h"

namespace velmor {

namespace {

// Marker tokens present in the vocabulary decide which built-in format is used.
bool has_token(const Tokenizer& tok, std::string_view text) { return tok.token_to_id.find(text) != tok.token_to_id.end(); }

// Only presence counts, so a variable set to an empty value still switches the behaviour.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// "developer" is treated exactly like "system" in every format below.
bool is_system_role(const std::string& role) { return role == "system" || role == "developer"; }

std::string channel_prompt(const std::vector<ChatMessage>& messages) {
    std::string s =
        "<|start|>system<|message|>Knowledge cutoff: 2024-06\n\nReasoning: low\n\n"
        "# Valid channels: analysis, final. Channel must be included for every message.<|end|>";
    // System and developer turns become developer instructions. The prompt ends after the
    // assistant role, with no message marker, so the reply follows directly.
    for (const auto& m : messages) {
        if (is_system_role(m.role)) s += "<|start|>developer<|message|>\n# Instructions\n\n";
        else if (m.role == "assistant") s += "<|start|>assistant<|message|>";
        else s += "<|start|>user<|message|>";
        s += m.content;
        s += "<|end|>";
    }
    s += "<|start|>assistant";
    return s;
}

// The model's own template; nothing when it fails to compile or render, or
// renders blank.
std::optional<std::vector<std::uint32_t>> jinja_prompt(const Tokenizer& tok, const std::vector<ChatMessage>& messages) {
    jinja::Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    options.keep_trailing_newline = false;
    auto tmpl = jinja::Template::parse(*tok.chat_template, options);
    if (!tmpl) return std::nullopt;

    std::vector<jinja::Value> list;
    list.reserve(messages.size());
    for (const auto& m : messages)
        list.push_back(jinja::Value::map(std::vector<std::pair<std::string, jinja::Value>>{
            {"role", jinja::Value(m.role)}, {"content", jinja::Value(m.content)}}));
    // The template sees only these five names. Messages carry role and content and nothing else.
    jinja::Context context{
        {"messages", jinja::Value::list(std::move(list))},
        {"add_generation_prompt", jinja::Value(true)},
        {"bos_token", jinja::Value(tok.bos_text)},
        {"eos_token", jinja::Value(tok.eos_text)},
        {"raise_exception", jinja::raise_exception_function()},
    };
    auto rendered = tmpl->render(context);
    if (!rendered) return std::nullopt;

    // The dump comes before the blank check, so a blank render is still printed.
    if (env_present("VELMOR_DEBUG_PROMPT")) {
        const std::string dump = "=== rendered prompt ===\n" + *rendered + "\n=== end ===\n";
        std::fwrite(dump.data(), 1, dump.size(), stderr);
        std::fflush(stderr);
    }
    // A whitespace-only render counts as a failure, so the caller falls through to the built-in
    // formats.
    if (trim_white_space(*rendered).empty()) return std::nullopt;

    std::vector<std::uint32_t> ids = encode_with_specials(tok, *rendered);
    // BOS is prepended only when the tokenizer asks for it, has a BOS id, and the template did not
    // already produce it first. This keeps a template that writes bos_token from getting a doubled
    // BOS.
    if (tok.add_bos && tok.bos_id != NO_TOKEN && (ids.empty() || ids.front() != tok.bos_id))
        ids.insert(ids.begin(), tok.bos_id);
    return ids;
}

std::string chatml_prompt(const std::vector<ChatMessage>& messages) {
    std::string s;
    for (const auto& m : messages) {
        s += "<|im_start|>";
        // Any role string is written verbatim here, unlike the other formats.
        s += m.role;
        s += '\n';
        s += m.content;
        s += "<|im_end|>\n";
    }
    s += "<|im_start|>assistant\n";
    return s;
}

std::string tagged_prompt(const std::vector<ChatMessage>& messages) {
    std::string s;
    for (const auto& m : messages) {
        if (is_system_role(m.role)) s += "<|system|>\n";
        else if (m.role == "assistant") s += "<|assistant|>\n";
        else s += "<|user|>\n";
        s += m.content;
        s += "</s>\n";
    }
    s += "<|assistant|>\n";
    return s;
}

// An assistant turn is appended straight after the preceding "ASSISTANT:", with no space.
std::string plain_prompt(const std::vector<ChatMessage>& messages) {
    std::string s;
    bool had_user = false;
    for (const auto& m : messages) {
        if (is_system_role(m.role)) {
            s += "SYSTEM: ";
            s += m.content;
            s += '\n';
        } else if (m.role == "assistant") {
            s += m.content;
            s += '\n';
        } else {
            s += "USER: ";
            s += m.content;
            s += "\nASSISTANT:";
            had_user = true;
        }
    }
    // Guarantees the prompt ends asking for an answer. A lone system message "Be brief" gives
    // "SYSTEM: Be brief\nUSER: hello\nASSISTANT:".
    if (!had_user) s += "USER: hello\nASSISTANT:";
    return s;
}

}  // namespace

std::vector<std::uint32_t> render_chat_template(const Tokenizer& tok, const std::vector<ChatMessage>& messages) {
    // The channel format wins whenever "<|start|>" is in the vocabulary, even over the model's own
    // template.
    if (has_token(tok, "<|start|>")) return encode_with_specials(tok, channel_prompt(messages));
    // Jinja is skipped when VELMOR_NO_JINJA is set or no template exists. A failed render falls
    // through to ChatML, then the tagged format, which needs both of its tokens, then plain text.
    if (!env_present("VELMOR_NO_JINJA") && tok.chat_template) {
        if (auto ids = jinja_prompt(tok, messages)) return std::move(*ids);
    }
    if (has_token(tok, "<|im_start|>")) return encode_with_specials(tok, chatml_prompt(messages));
    if (has_token(tok, "<|user|>") && has_token(tok, "<|assistant|>"))
        return encode_with_specials(tok, tagged_prompt(messages));
    return encode_with_specials(tok, plain_prompt(messages));
}

}  // namespace velmor
