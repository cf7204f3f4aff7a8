#pragma once
// What the opening sequence of the language-model mode hands to the steps
// after it: the shared file, its settings and the optional tokenizer.
#include <memory>
#include <optional>
#include <string>

#include "formats/gguf.h"
#include "llm/hparams.h"
#include "text/tokenizer.h"

namespace velmor {

struct LmSession {
    std::string model_path;                // as given on the command line
    std::shared_ptr<const GgufFile> file;  // the map lives as long as any holder
    ModelHparams hparams;
    std::optional<Tokenizer> tokenizer;    // nothing when the file has no token list
};

}  // namespace velmor
