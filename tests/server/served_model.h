#pragma once
// The built binary serving a hand-set Markov model on loopback, for the
// end-to-end server tests: the model's chat vocabulary, and the server process
// on a port of its own, killed with the object.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/model_builder.h"
#include "support/process.h"
#include "support/server_process.h"

namespace velmor::test {

enum ChatToken : std::uint32_t {
    kUnk, kBos, kEos, kImStart, kImEnd, kSystem, kUser, kAssistant, kNl, kHi, kThe, kAnswer, kIs, kBang
};

// ChatML markers, "Hi" and the words of " The answer is!"; every token leads
// into the answer, which goes on up to "!" (the caller says where "!" leads).
inline MarkovModelSpec answer_words_model() {
    MarkovModelSpec s;
    s.tokens = {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "\n", "Hi",
                "\xE2\x96\x81The", "\xE2\x96\x81" "answer", "\xE2\x96\x81is", "!"};
    s.next.assign(s.tokens.size(), kThe);
    s.next[kThe] = kAnswer;
    s.next[kAnswer] = kIs;
    s.next[kIs] = kBang;
    return s;
}

// " The answer is!" over and over: only max_tokens or a limit ends it.
inline MarkovModelSpec endless_model(std::uint32_t context_length) {
    MarkovModelSpec s = answer_words_model();
    s.next[kBang] = kThe;
    s.metadata = {{"llama.context_length", GgufValue(context_length)}};
    return s;
}

// The endless model with a prompt of `repeats` extra tokens, declaring
// `context_length` or none.
inline MarkovModelSpec long_prompt_model(std::optional<std::uint32_t> context_length, std::uint64_t repeats) {
    MarkovModelSpec s = answer_words_model();
    s.next[kBang] = kThe;
    s.context_length = context_length;
    s.chat_template = long_prompt_chat_template(repeats);
    return s;
}

// How many times `what` occurs in `text` (lines of the server's log, say).
inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ServedMarkovModel {
public:
    ServedMarkovModel(const MarkovModelSpec& spec, const std::string& file_name, const RunOptions& options = {})
        : path_(written(dir_ / file_name, spec)), server_({path_}, options) {}
    int port() const { return server_.port(); }
    bool listening() const { return server_.listening(); }
    BackgroundProcess& process() { return server_.process(); }
    const std::string& path() const { return path_; }

private:
    static std::string written(const std::filesystem::path& path, const MarkovModelSpec& spec) {
        write_markov_model(path.string(), spec);
        return path.string();
    }

    TempDir dir_;
    std::string path_;
    ServerProcess server_;
};

}  // namespace velmor::test
