// Fatal stops of the forward pass and the prefill on bad input (never a read
// past a buffer), the choice of the prefill path, and whole-model properties
// (sinks of -inf, positions past the context, Markov models).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "core/error.h"
#include "core/parallel.h"
#include "forward_fixture.h"
#include "llm/forward_cpu.h"
#include "llm/forward_detail.h"
#include "llm/prefill.h"
#include "support/env_guard.h"

namespace velmor::test {
namespace {

// Four experts with two chosen per token, plus expert biases. The MoE damage cases and the
// dispatch test share this spec.
TinyModelSpec moe_spec() {
    TinyModelSpec s;
    s.experts = 4;
    s.experts_used = 2;
    s.expert_biases = true;
    return s;
}

// With vocab 48 the valid ids are 0..47, so 48 is the first id out of range. Every entry point
// must stop with the same text.
TEST(ForwardStops, TokenOutsideVocabulary) {
    const LoadedModel m = load_tiny(TinyModelSpec{});  // vocab 48
    const std::string msg = "token 48 out of vocab range 48";
    // Each call gets its own cache, so a call that stops part way leaves no state behind for the
    // next call.
    KvCache c1(m.hp.block_count), c2(m.hp.block_count), c3(m.hp.block_count), c4(m.hp.block_count);
    EXPECT_EQ(fatal_message([&] { forward_logits(48, 0, m.hp, m.w, c1); }), msg);
    const std::vector<std::uint64_t> prompt = {1, 2, 48, 3};
    // The bad id sits at index 2, after two valid ids. Both prefill paths must still report it
    // with the single-token message.
    EXPECT_EQ(fatal_message([&] { prefill_token_loop(prompt, m.hp, m.w, c2); }), msg);
    EXPECT_EQ(fatal_message([&] { prefill_batched(prompt, m.hp, m.w, c3); }), msg);
    // The largest 64-bit id appears in the message as its full decimal value, so the check sees
    // the whole id and not a truncated one.
    EXPECT_EQ(fatal_message([&] { forward_logits(std::numeric_limits<std::uint64_t>::max(), 0, m.hp, m.w, c4); }),
              "token 18446744073709551615 out of vocab range 48");
    // A call checks its ids before the weights and the cache.
    KvCache short_cache(1), c6(1);
    // A one-layer cache would itself be a stop ("KV cache has 1 layers; the model has 2"). Getting
    // the token message here shows that the id check runs first.
    EXPECT_EQ(fatal_message([&] { forward_logits(48, 0, m.hp, m.w, short_cache); }), msg);
    EXPECT_EQ(fatal_message([&] { prefill_batched(prompt, m.hp, m.w, c6); }), msg);
}

TEST(ForwardStops, EmptyPrompt) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    KvCache c(m.hp.block_count);
    EXPECT_EQ(fatal_message([&] { prefill({}, m.hp, m.w, c); }), "empty prompt");
}

// Damaged weight tables and caches: each is a fatal stop before any read
// past the end of a list.
TEST(ForwardStops, DamagedTablesAndCaches) {
    const LoadedModel dense = load_tiny(TinyModelSpec{});
    const LoadedModel moe = load_tiny(moe_spec());
    // damage edits copies of the hparams, weights and cache. An empty expected text accepts any
    // stop message.
    struct Case {
        const char* name;
        const LoadedModel* model;
        std::function<void(ModelHparams&, ModelWeights&, KvCache&)> damage;
        std::string expected;  // empty: any fatal message
    };
    // The numbers come from the two-layer tiny model. The q projection has 32 values, v has 16,
    // and the embedding has 32. A router needs expert_count rows of 32: 4 x 32 = 128 values. So
    // cutting it to 100 is too short, and raising expert_count to 6 makes the intact 128 values
    // short of 192.
    const Case cases[] = {
        {"q norm of odd length", &dense,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_q_norm[0] = {1, 1, 1}; },
         "Q/K norm weight shape does not match projection"},
        {"k norm of odd length", &dense,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_k_norm[1] = std::vector<float>(5, 1.0f); },
         "Q/K norm weight shape does not match projection"},
        {"short q bias", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_q_bias[0].pop_back(); },
         "attn_q bias has 31 values; the projection has 32"},
        {"short v bias", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_v_bias[1].resize(3); },
         "attn_v bias has 3 values; the projection has 16"},
        {"short layer list", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_k.pop_back(); },
         "weights list attn_k has 1 entries for 2 layers"},
        {"short dense list", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.ffn_down.clear(); },
         "weights list ffn_down has 0 entries for 2 layers"},
        {"cache with fewer layers", &dense, [](ModelHparams&, ModelWeights&, KvCache& c) { c.layers.pop_back(); },
         "KV cache has 1 layers; the model has 2"},
        {"short attn norm", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_norm[0].resize(10); },
         "attn_norm of layer 0 has 10 values; the embedding has 32"},
        {"short output norm", &dense, [](ModelHparams&, ModelWeights& w, KvCache&) { w.output_norm.resize(31); },
         "norm weight has 31 values; the vector has 32"},
        {"embedding rows fewer than the vocabulary", &dense,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.token_embd.dims[1] = 5; },
         "token_embd row 7 lies past the end of the tensor"},
        {"short moe list", &moe, [](ModelHparams&, ModelWeights& w, KvCache&) { w.moe.pop_back(); },
         "weights list moe has 1 entries for 2 layers"},
        {"more experts used than exist", &moe,
         [](ModelHparams& hp, ModelWeights&, KvCache&) { hp.expert_used_count = 5; },
         "expert_used_count 5 exceeds expert_count 4"},
        {"short router", &moe, [](ModelHparams&, ModelWeights& w, KvCache&) { w.moe[0].router.resize(100); },
         "router of layer 0 has 100 values; expected 4 rows of 32"},
        {"expert gate bias too short", &moe,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.moe[0].gate_exps_bias.resize(64); }, ""},
        {"expert down bias too short", &moe,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.moe[1].down_exps_bias.resize(40); }, ""},
        {"expert tensor too small", &moe,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.moe[0].up_exps.dims[2] = 1; }, ""},
        {"more experts than the router says", &moe,
         [](ModelHparams& hp, ModelWeights&, KvCache&) { hp.expert_count = 6; },
         "router of layer 0 has 128 values; expected 6 rows of 32"},
        {"matrix past the end of the map", &dense,
         [](ModelHparams&, ModelWeights& w, KvCache&) { w.attn_output[1].offset += 1u << 30; }, ""},
    };
    for (const Case& c : cases) {
        // Each case copies the model and builds a fresh cache, so damage never carries over into
        // the next case.
        ModelHparams hp = c.model->hp;
        ModelWeights w = c.model->w;
        KvCache cache(hp.block_count);
        c.damage(hp, w, cache);
        const std::string msg = fatal_message([&] {
            // The cache is copied inside the lambda, so this run leaves the damaged cache
            // unchanged for the token-loop run below.
            KvCache work = cache;
            // Ids 7, 8, 9 at positions 0, 1, 2 are the same inputs as the prompt below, so the two
            // messages can be compared. Id 7 is the first embedding row read, which is why the
            // shortened table reports row 7.
            for (std::uint64_t t = 0; t < 3; ++t) forward_logits(7 + t, t, hp, w, work);
        });
        // An empty expected text only requires that fatal_message did not return its no-stop text.
        if (c.expected.empty())
            EXPECT_NE(msg, "<no fatal stop>") << c.name;
        else
            EXPECT_EQ(msg, c.expected) << c.name;
        // The multi-token loop stops with the same message.
        const std::vector<std::uint64_t> prompt = {7, 8, 9};
        KvCache work = cache;
        // This compares against the message from forward_logits, not c.expected. So the cases with
        // any message must also stop identically on both paths.
        EXPECT_EQ(fatal_message([&] { prefill_token_loop(prompt, hp, w, work); }), msg) << c.name;
    }
}

// The per-token pass adds an output bias over the shorter of the two lengths;
// the batched prefill adds it at every embedding index, so there a short bias
// is a fatal stop rather than a read past its end.
TEST(ForwardModel, OutputBiasOfAnotherLength) {
    TinyModelSpec s;
    s.output_bias = true;
    const LoadedModel m = load_tiny(s);
    ModelWeights shorter = m.w, padded = m.w, longer = m.w;
    for (std::uint64_t l = 0; l < m.hp.block_count; ++l) {
        // shorter keeps 5 bias values. padded keeps those 5 and fills zeros up to 32. longer keeps
        // the original 32 and appends 8 values of 100.
        shorter.attn_output_bias[l].resize(5);
        padded.attn_output_bias[l] = shorter.attn_output_bias[l];
        padded.attn_output_bias[l].resize(m.hp.embedding_length, 0.0f);
        longer.attn_output_bias[l].resize(m.hp.embedding_length + 8, 100.0f);
    }
    const std::vector<std::uint64_t> prompt = {3, 14, 15};
    auto loop = [&](const ModelWeights& w) {
        KvCache c(m.hp.block_count);
        return prefill_token_loop(prompt, m.hp, w, c);
    };
    // The token loop adds min(length, 32) bias entries. So 5 values give the same bits as the same
    // 5 followed by zeros.
    EXPECT_TRUE(same_bits(loop(shorter), loop(padded)));
    // The 8 extra values of 100 lie past index 31 and are never added, so the result equals the
    // unmodified weights bit for bit.
    EXPECT_TRUE(same_bits(loop(longer), loop(m.w)));
    KvCache c(m.hp.block_count);
    // The batched path reads all 32 indices, so the 5-value bias must stop before index 5 is read.
    EXPECT_EQ(fatal_message([&] { prefill_batched(prompt, m.hp, shorter, c); }),
              "attn_output bias has 5 values; the embedding has 32");
}

// Key/value width 0 (no kv heads): the batched path stops before dividing by
// it, the token loop stops before reading keys that do not exist.
TEST(ForwardStops, ZeroKeyValueWidth) {
    TinyModelSpec s;
    // No kv heads makes the key/value width head_dim x 0 = 0.
    s.n_head_kv = 0;
    const LoadedModel m = load_tiny(s);
    ASSERT_EQ(m.hp.head_count_kv, 0u);
    const std::vector<std::uint64_t> prompt = {1, 2};
    KvCache a(m.hp.block_count), b(m.hp.block_count);
    EXPECT_EQ(fatal_message([&] { prefill_batched(prompt, m.hp, m.w, a); }),
              "KV cache position count needs a non-zero key/value width");
    // The token loop only has to stop; its message is not fixed.
    EXPECT_NE(fatal_message([&] { prefill_token_loop(prompt, m.hp, m.w, b); }), "<no fatal stop>");
}

// A fatal stop raised on a pool thread reaches the caller as FatalStop: an
// output projection whose rows (Q8_0, 48 wide) decode shorter than asked.
TEST(ForwardStops, StopOnPoolThreadReachesCaller) {
    TinyModelSpec s;
    s.n_embd = 32;
    s.n_head = 6;
    // q_dim = 6 heads x 8 = 48. A Q8_0 block holds 32 values, so 48 is one and a half blocks.
    s.head_dim = 8;  // q_dim 48: not a whole number of Q8_0 blocks
    s.n_head_kv = 2;
    // Only layer 0's attention output is stored as Q8_0; every other tensor keeps its default
    // type.
    s.type_overrides = {{"blk.0.attn_output.weight", ggml::Q8_0}};
    const LoadedModel m = load_tiny(s);
    // Four pool threads and a 20-token prompt, so the projection work runs on the pool threads.
    ScopedThreadLimit threads(4);
    std::vector<std::uint64_t> prompt(20, 3);
    KvCache c(m.hp.block_count);
    // This checks only the exception type. The point is that the stop arrives in the caller as
    // FatalStop.
    EXPECT_THROW(prefill_token_loop(prompt, m.hp, m.w, c), FatalStop);
}

TEST(PrefillChoice, OnlyExactlyBatchSelectsTheBatchedPath) {
    struct Case {
        std::optional<std::string> value;
        bool batched;
    };
    // Only the exact lowercase "batch" selects the batched path. Case changes, surrounding spaces,
    // longer words, the empty value and an unset variable (nullopt) all select the token loop.
    for (const Case& c : {Case{std::nullopt, false}, Case{"batch", true}, Case{"Batch", false},
                          Case{" batch", false}, Case{"batch ", false}, Case{"batching", false}, Case{"", false}}) {
        EnvGuard env("VESKO_PREFILL", c.value);
        EXPECT_EQ(prefill_batch_requested(), c.batched) << c.value.value_or("<unset>");
    }
}

TEST(PrefillChoice, DispatchFollowsTheVariableAndTheModelKind) {
    const LoadedModel dense = load_tiny(TinyModelSpec{});
    const LoadedModel moe = load_tiny(moe_spec());
    const std::vector<std::uint64_t> prompt = {5, 9, 2, 11, 4};
    // Every run gets a fresh cache. fn takes one of the prefill functions directly, so the
    // references below do not depend on the variable.
    auto run = [&](const LoadedModel& m, auto fn) {
        KvCache c(m.hp.block_count);
        return fn(prompt, m.hp, m.w, c);
    };
    const auto dense_loop = run(dense, prefill_token_loop);
    const auto dense_batch = run(dense, prefill_batched);
    const auto moe_loop = run(moe, prefill_token_loop);
    {
        EnvGuard env("VESKO_PREFILL", "batch");
        // With "batch", a dense model's prefill gives exactly the batched bits.
        EXPECT_TRUE(same_bits(run(dense, prefill), dense_batch));
        EXPECT_TRUE(same_bits(run(moe, prefill), moe_loop));  // experts: always the token loop
    }
    {
        EnvGuard env("VESKO_PREFILL", "BATCH");
        // Uppercase "BATCH" is not accepted, so prefill falls back to the token loop.
        EXPECT_TRUE(same_bits(run(dense, prefill), dense_loop));
    }
    {
        EnvGuard env("VESKO_PREFILL", std::nullopt);
        EXPECT_TRUE(same_bits(run(dense, prefill), dense_loop));
    }
    // A one-token prompt: a single forward_logits at position 0 either way.
    const std::vector<std::uint64_t> one = {6};
    KvCache a(dense.hp.block_count), b(dense.hp.block_count), c(dense.hp.block_count);
    // The reference is one forward_logits call at position 0 on a fresh cache.
    const auto single = forward_logits(6, 0, dense.hp, dense.w, a);
    // The token loop over one token must match that call bit for bit.
    EXPECT_TRUE(same_bits(prefill_token_loop(one, dense.hp, dense.w, b), single));
    const Diff d = compare(prefill_batched(one, dense.hp, dense.w, c), single);
    // The batched path only has to come close. The absolute error may be at most 1e-4 x max(1,
    // largest reference magnitude): with a largest logit of 30 the bound is 3e-3, and below 1 it
    // is 1e-4.
    EXPECT_LE(d.max_abs, 1e-4 * std::max(1.0, d.max_ref));
}

// A long prompt runs in several layer-by-layer runs and keeps the bits of
// feeding it token by token.
TEST(PrefillTokenLoop, LongPromptMatchesTokenByToken) {
    TinyModelSpec s;
    // A window of 5 with attention sinks, so 600 tokens run far past the window.
    s.sliding_window = 5;
    s.architecture = "gpt-oss";
    s.sinks = true;
    const LoadedModel m = load_tiny(s);
    std::vector<std::uint64_t> prompt;
    // The modulus keeps every id below vocab_size.
    for (std::uint64_t i = 0; i < 600; ++i) prompt.push_back((i * 13 + 5) % m.hp.vocab_size);
    KvCache a(m.hp.block_count), b(m.hp.block_count);
    std::vector<float> last;
    // The reference feeds the prompt one forward_logits call per position and keeps only the last
    // logits.
    for (std::uint64_t t = 0; t < prompt.size(); ++t) last = forward_logits(prompt[t], t, m.hp, m.w, a);
    EXPECT_TRUE(same_bits(prefill(prompt, m.hp, m.w, b), last));
    // Layer 1's key cache must also match bit for bit, so prefill writes the same cache contents
    // as the single-token path.
    EXPECT_TRUE(same_bits(a.layers[1].k, b.layers[1].k));
    // Positions past the trained context are not checked: the cache grows.
    EXPECT_GT(prompt.size(), 0u);
}

// A sink of -inf adds exp(-inf) = 0 to the softmax denominator. The test expects that to give the
// same bits as having no sinks.
TEST(ForwardModel, SinksOfMinusInfinityEqualNoSinks) {
    TinyModelSpec s;
    s.sinks = true;
    const LoadedModel m = load_tiny(s);
    ModelWeights none = m.w, minus_inf = m.w;
    // Empty vectors: these layers have no sink values at all.
    for (auto& v : none.attn_sinks) v.clear();
    for (auto& v : minus_inf.attn_sinks) std::fill(v.begin(), v.end(), -std::numeric_limits<float>::infinity());
    KvCache a(m.hp.block_count), b(m.hp.block_count), c(m.hp.block_count);
    std::vector<float> la, lb, lc;
    // Token t+1 at position t for four steps, so attention covers several cached positions.
    for (std::uint64_t t = 0; t < 4; ++t) {
        la = forward_logits(t + 1, t, m.hp, none, a);
        lb = forward_logits(t + 1, t, m.hp, minus_inf, b);
        lc = forward_logits(t + 1, t, m.hp, m.w, c);
    }
    EXPECT_TRUE(same_bits(la, lb));
    EXPECT_FALSE(same_bits(la, lc));  // real sinks do change the result
}

TEST(ForwardModel, PositionsPastTheContextLengthAreNotChecked) {
    TinyModelSpec s;
    // The context is 4 but nine positions (0..8) are fed, and none of them stops.
    s.context_length = 4;
    const LoadedModel m = load_tiny(s);
    KvCache c(m.hp.block_count);
    for (std::uint64_t t = 0; t < 9; ++t) forward_logits(t, t, m.hp, m.w, c);
    // The cache's position count for layer 0, at key/value width head_dim x head_count_kv, reaches
    // 9.
    EXPECT_EQ(c.positions(0, m.hp.head_dim * m.hp.head_count_kv), 9u);
}

TEST(ForwardModel, NoExpertsUsedAddsNothing) {
    TinyModelSpec s = moe_spec();
    // With zero experts chosen, moe_ffn must return all zeros for an input of 0.5 everywhere in
    // layer 0.
    s.experts_used = 0;
    const LoadedModel m = load_tiny(s);
    std::vector<float> x(m.hp.embedding_length, 0.5f);
    const auto f = detail::moe_ffn(x, 0, m.hp, m.w);
    EXPECT_EQ(f, std::vector<float>(m.hp.embedding_length, 0.0f));
}

// The hand-set Markov model predicts next[i] after token i, in any context.
TEST(MarkovModel, GreedyChainFollowsTheTable) {
    MarkovModelSpec s;
    // next is a permutation of 0..9. The prompt ends in 6, so the first prediction is next[6] = 2.
    // From there the chain runs 2→7→4→1→0→3→5→9→6→2, a ten-cycle, so 12 steps go once round it and
    // two steps more.
    s.next = {3, 0, 7, 5, 1, 9, 2, 4, 8, 6};
    s.n_layer = 2;
    const LoadedModel m = load_model_bytes(build_markov_model(s));
    // max_element returns the first largest entry, so a tie would pick the lowest id.
    auto argmax = [](const std::vector<float>& v) {
        return static_cast<std::uint64_t>(std::max_element(v.begin(), v.end()) - v.begin());
    };
    KvCache c(m.hp.block_count);
    const std::vector<std::uint64_t> prompt = {4, 2, 6};
    auto logits = prefill(prompt, m.hp, m.w, c);
    std::uint64_t tok = argmax(logits);
    EXPECT_EQ(tok, s.next[6]);
    // Decoding continues at position 3, right after the three prompt positions in the cache.
    for (std::uint64_t pos = prompt.size(); pos < prompt.size() + 12; ++pos) {
        const std::uint64_t expected = s.next[tok];
        logits = forward_logits(tok, pos, m.hp, m.w, c);
        tok = argmax(logits);
        ASSERT_EQ(tok, expected) << "position " << pos;
        // Every other logit is zero: a wide, exact margin.
        for (std::uint64_t i = 0; i < logits.size(); ++i) {
            if (i != tok) {
                // Every non-chosen logit is exactly 0.0, not merely small.
                EXPECT_EQ(logits[i], 0.0f);
            }
        }
        // The chosen logit must exceed 8, so the margin over the zeros is wide.
        EXPECT_GT(logits[tok], 8.0f);
    }
}

}  // namespace
}  // namespace velmor::test
