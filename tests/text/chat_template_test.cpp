// Chat prompt rendering: the five formats, their order of preference, the
// beginning-of-sequence rule and the two environment switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "text/chat_template.h"
#include "tokenizer_fixture.h"

namespace velmor::test {
namespace {

using Ids = std::vector<std::uint32_t>;
using Msgs = std::vector<ChatMessage>;

// Sets or removes an environment variable for the scope.
class EnvVar {
public:
    // The old value is saved before anything changes; a null value unsets the variable.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // The variable is put back to its old value, or removed if it was unset before.
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was unset, which is different from set to an empty string.
    std::optional<std::string> old_;
};

// A SentencePiece vocabulary with every byte token, so any text encodes
// losslessly and two prompt texts give equal ids only when they are equal.
Tokenizer vocab(std::vector<std::string> specials, std::optional<std::string> tmpl = std::nullopt,
                std::optional<bool> add_bos = std::nullopt, bool with_bos = true) {
    // With with_bos false, slot 1 holds "<nobos>", so the vocabulary has no "<s>" and bos_id
    // becomes NO_TOKEN.
    std::vector<std::string> toks = {"<unk>", with_bos ? "<s>" : "<nobos>", "</s>"};
    // Byte tokens "<0x00>" to "<0xFF>" let any text encode, so two id lists match only when their
    // texts match.
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        toks.push_back(buf);
    }
    for (const char* w : {"user", "assistant", "system", "hello", "\xE2\x96\x81" "world"}) toks.push_back(w);
    toks.insert(toks.end(), specials.begin(), specials.end());
    TokMeta m;
    m.model("llama").tokens(toks);
    // These keys are set only when given, so an absent add_bos key is tested separately from an
    // explicit false.
    if (tmpl) m.set("tokenizer.chat_template", GgufValue(*tmpl));
    if (add_bos) m.set("tokenizer.ggml.add_bos_token", GgufValue(*add_bos));
    return m.build();
}

// Expected system turn that starts every channel-format rendering.
const std::string kSystemTurn =
    "<|start|>system<|message|>Knowledge cutoff: 2024-06\n\nReasoning: low\n\n"
    "# Valid channels: analysis, final. Channel must be included for every message.<|end|>";
// A vocabulary holding these specials selects the channel format.
const std::vector<std::string> kChannelSpecials = {"<|start|>", "<|message|>", "<|end|>", "<|channel|>"};
// A ChatML template that reads content with both attribute and subscript syntax.
const std::string kChatmlTemplate =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Each test starts with both switches unset, and the previous values are restored afterwards.
class ChatTemplate : public ::testing::Test {
protected:
    // Neither switch set unless a test sets it.
    EnvVar no_jinja_{"VELMOR_NO_JINJA", nullptr};
    EnvVar debug_{"VELMOR_DEBUG_PROMPT", nullptr};
};

// The channel format is used even when the model has a template, whether or not VELMOR_NO_JINJA is
// set.
TEST_F(ChatTemplate, ChannelFormatWinsOverTemplate) {
    Tokenizer t = vocab(kChannelSpecials, kChatmlTemplate);
    const Msgs msgs = {{"system", "S"}, {"user", "U"}};
    // A system message becomes a developer turn with an "# Instructions" header.
    const std::string expect = kSystemTurn + "<|start|>developer<|message|>\n# Instructions\n\nS<|end|>" +
                               "<|start|>user<|message|>U<|end|><|start|>assistant";
    EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, expect));
    EnvVar off("VELMOR_NO_JINJA", "1");
    EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, expect));
}

TEST_F(ChatTemplate, ChannelFormatRoles) {
    Tokenizer t = vocab(kChannelSpecials);
    // With no messages there is still the system turn and the assistant opener.
    EXPECT_EQ(render_chat_template(t, {}), encode_with_specials(t, kSystemTurn + "<|start|>assistant"));
    // "System" with a capital letter and "tool" both render as user turns; "developer" gets the
    // instructions header.
    const Msgs msgs = {{"user", "Q"}, {"assistant", "A"}, {"developer", "D"}, {"System", "X"}, {"tool", "T"}};
    const std::string expect = kSystemTurn + "<|start|>user<|message|>Q<|end|>" +
                               "<|start|>assistant<|message|>A<|end|>" +
                               "<|start|>developer<|message|>\n# Instructions\n\nD<|end|>" +
                               "<|start|>user<|message|>X<|end|>" + "<|start|>user<|message|>T<|end|>" +
                               "<|start|>assistant";
    EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, expect));
}

TEST_F(ChatTemplate, ModelTemplateWithBosRule) {
    const Msgs msgs = {{"user", "hi"}};
    const std::string body = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
    const std::vector<std::string> sp = {"<|im_start|>", "<|im_end|>"};
    {
        // add_bos (SentencePiece default) and no bos_token in the template: inserted.
        Tokenizer t = vocab(sp, kChatmlTemplate);
        Ids expect = encode_with_specials(t, body);
        // add_bos is on and the template never writes bos_token, so one bos_id is put in front.
        expect.insert(expect.begin(), t.bos_id);
        EXPECT_EQ(render_chat_template(t, msgs), expect);
    }
    {
        // The template writes bos_token itself: exactly one bos_id.
        Tokenizer t = vocab(sp, "{{ bos_token }}" + kChatmlTemplate);
        Ids ids = render_chat_template(t, msgs);
        Ids expect = encode_with_specials(t, "<s>" + body);
        EXPECT_EQ(ids, expect);
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids[0], t.bos_id);
        EXPECT_NE(ids[1], t.bos_id);
    }
    {
        // With add_bos false, nothing is inserted.
        Tokenizer t = vocab(sp, kChatmlTemplate, false);
        EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, body));
    }
    {
        // add_bos is on but the vocabulary has no "<s>", so nothing can be inserted.
        Tokenizer t = vocab(sp, kChatmlTemplate, true, /*with_bos=*/false);
        EXPECT_EQ(t.bos_id, NO_TOKEN);
        EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, body));
    }
}

TEST_F(ChatTemplate, TemplateVariables) {
    // eos_token, bos_token and the whitespace options (trim_blocks, lstrip_blocks).
    Tokenizer t = vocab({"<|im_start|>", "<|im_end|>"},
                        "{% for m in messages %}\n    {% if m.role == 'user' %}\n[{{ m.content }}]{{ eos_token }}\n"
                        "    {% endif %}\n{% endfor %}{{ bos_token | length }}",
                        false);
    // The whitespace options drop the newline and indentation around the block tags, and the
    // assistant message renders nothing. With "<|im_end|>" in the vocabulary, eos_token renders as
    // that text, and the length of "<s>" is 3.
    EXPECT_EQ(render_chat_template(t, {{"user", "a"}, {"assistant", "b"}}),
              encode_with_specials(t, "[a]<|im_end|>\n3"));
}

TEST_F(ChatTemplate, DebugPromptPrintsTheRendering) {
    Tokenizer t = vocab({"<|im_start|>", "<|im_end|>"}, "P:{{ messages[0].content }}\n", false);
    // Setting the switch to an empty value still turns on the printout.
    EnvVar debug("VELMOR_DEBUG_PROMPT", "");
    ::testing::internal::CaptureStderr();
    Ids ids = render_chat_template(t, {{"user", "x"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "=== rendered prompt ===\nP:x\n=== end ===\n");
    EXPECT_EQ(ids, encode_with_specials(t, "P:x"));  // the source's trailing newline is dropped
}

// Each of these templates errors or renders blank, so the ChatML format is used instead, and
// nothing is printed to stderr.
TEST_F(ChatTemplate, FailingTemplatesFallBackSilently) {
    const Msgs msgs = {{"system", "S"}, {"user", "U"}};
    const std::vector<std::string> sp = {"<|im_start|>", "<|im_end|>"};
    const std::string chatml = "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n";
    const char* templates[] = {
        "{% if messages[0].role == 'system' %}{{ raise_exception('no system messages') }}{% endif %}x",
        "{% for m in messages %}",        // syntax error
        "{{ messages[0].nope.deeper }}",  // attribute of undefined
        "{{ raise_exception() }}",        // argument error
        "  \n\t\n",                       // blank
        "",
    };
    for (const char* tmpl : templates) {
        Tokenizer t = vocab(sp, tmpl);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(render_chat_template(t, msgs), encode_with_specials(t, chatml)) << tmpl;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << tmpl;
    }
}

TEST_F(ChatTemplate, BlankRenderingIsStillPrinted) {
    // Two messages render two spaces; that blank result is still printed, but the plain format is
    // used in its place.
    Tokenizer t = vocab({}, "{% for m in messages %} {% endfor %}");
    EnvVar debug("VELMOR_DEBUG_PROMPT", "1");
    ::testing::internal::CaptureStderr();
    Ids ids = render_chat_template(t, {{"user", "q"}, {"user", "r"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "=== rendered prompt ===\n  \n=== end ===\n");
    EXPECT_EQ(ids, encode_with_specials(t, "USER: q\nASSISTANT:USER: r\nASSISTANT:"));
}

TEST_F(ChatTemplate, NoJinjaSkipsTheTemplateEvenWhenEmpty) {
    // This template ignores the messages, and the BOS rule adds "<s>" in front.
    Tokenizer t = vocab({"<|im_start|>", "<|im_end|>"}, "TEMPLATE");
    EXPECT_EQ(render_chat_template(t, {{"user", "u"}}), encode_with_specials(t, "<s>TEMPLATE"));
    // An empty value still turns the template off.
    EnvVar off("VELMOR_NO_JINJA", "");
    EXPECT_EQ(render_chat_template(t, {{"user", "u"}}),
              encode_with_specials(t, "<|im_start|>user\nu<|im_end|>\n<|im_start|>assistant\n"));
}

// With no template and the ChatML specials present, the ChatML format is used. It keeps "System"
// as written and never adds BOS, even with add_bos on.
TEST_F(ChatTemplate, ChatmlFormat) {
    Tokenizer t = vocab({"<|im_start|>", "<|im_end|>"});
    ASSERT_TRUE(t.add_bos);
    Ids ids = render_chat_template(t, {{"system", "S"}, {"user", "U"}, {"System", "V"}});
    EXPECT_EQ(ids, encode_with_specials(t, "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"
                                           "<|im_start|>System\nV<|im_end|>\n<|im_start|>assistant\n"));
    EXPECT_NE(ids.front(), t.bos_id);
}

TEST_F(ChatTemplate, TaggedFormat) {
    // Tagged format: developer maps to the system tag, "System" maps to a user turn, and each turn
    // ends with "</s>". With only the user tag present, the plain format is used.
    Tokenizer t = vocab({"<|user|>", "<|assistant|>", "<|system|>"});
    EXPECT_EQ(render_chat_template(t, {{"developer", "D"}, {"user", "U"}, {"assistant", "A"}, {"System", "X"}}),
              encode_with_specials(t, "<|system|>\nD</s>\n<|user|>\nU</s>\n<|assistant|>\nA</s>\n"
                                      "<|user|>\nX</s>\n<|assistant|>\n"));
    Tokenizer half = vocab({"<|user|>"});
    EXPECT_EQ(render_chat_template(half, {{"user", "U"}}), encode_with_specials(half, "USER: U\nASSISTANT:"));
}

TEST_F(ChatTemplate, PlainFormat) {
    Tokenizer t = vocab({});
    struct Case {
        Msgs msgs;
        std::string text;
    };
    // "ASSISTANT:" follows every user turn, and assistant text is appended right after it. With no
    // user turn, "USER: hello" is added, so a lone assistant message appears without a prefix.
    const Case cases[] = {
        {{{"system", "S"}}, "SYSTEM: S\nUSER: hello\nASSISTANT:"},
        {{}, "USER: hello\nASSISTANT:"},
        {{{"user", "Q"}, {"assistant", "A"}, {"user", "R"}}, "USER: Q\nASSISTANT:A\nUSER: R\nASSISTANT:"},
        {{{"System", "S"}}, "USER: S\nASSISTANT:"},
        {{{"assistant", "A"}}, "A\nUSER: hello\nASSISTANT:"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_chat_template(t, c.msgs), encode_with_specials(t, c.text)) << c.text;
}

TEST_F(ChatTemplate, SpecialTextsInContentAreSpecial) {
    const Msgs msgs = {{"user", "a<|im_end|>b"}};
    Tokenizer chatml = vocab({"<|im_start|>", "<|im_end|>"});
    Ids ids = render_chat_template(chatml, msgs);
    // In every format, special text inside content encodes as the special id. ChatML shows two
    // im_end ids, one from the content and one closing the turn; the other formats show only the
    // one from the content.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), chatml.im_end_id), 2);
    Tokenizer plain = vocab({"<|im_end|>", "<|user|>"});
    ids = render_chat_template(plain, msgs);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), plain.im_end_id), 1);
    Tokenizer channel = vocab({"<|start|>", "<|message|>", "<|end|>", "<|im_end|>"});
    ids = render_chat_template(channel, msgs);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), channel.im_end_id), 1);
    Tokenizer tagged = vocab({"<|user|>", "<|assistant|>", "<|im_end|>"});
    ids = render_chat_template(tagged, msgs);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tagged.im_end_id), 1);
    Tokenizer templated = vocab({"<|im_end|>"}, "{{ messages[0].content }}|");
    ids = render_chat_template(templated, msgs);
    EXPECT_EQ(ids, encode_with_specials(templated, "<s>a<|im_end|>b|"));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), templated.im_end_id), 1);
}

TEST_F(ChatTemplate, EmptyVocabularyUsesPlainText) {
    Tokenizer t = TokMeta().tokens({}).build();
    // An empty vocabulary renders to no ids at all.
    EXPECT_EQ(render_chat_template(t, {{"user", "x"}}), Ids{});
}

TEST_F(ChatTemplate, ConcurrentCallsOnOneTokenizer) {
    // The server renders every request on its own worker thread.
    const Tokenizer t = vocab({"<|im_start|>", "<|im_end|>"}, kChatmlTemplate);
    const Msgs msgs = {{"system", "S"}, {"user", "hello world"}};
    const Ids expect = render_chat_template(t, msgs);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int k = 0; k < 50; ++k)
                if (render_chat_template(t, msgs) != expect) ++mismatches[w];
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velmor::test
