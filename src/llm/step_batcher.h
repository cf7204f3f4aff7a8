#pragma once
// Concurrent generations on one model stepped together. Each decoded weight
// block of a step serves the tokens of every generation in it, while each
// token keeps exactly the arithmetic of feeding it alone (the token loop), so
// every generation's logits have the bits it would get by itself.
//
// Leader/follower: a caller queues its tokens; if no step is running it leads
// one for everything queued at that moment, otherwise it waits until a
// leader hands back its logits (or, once the running step ends, leads the
// next one for what queued meanwhile).
//
// The callers of a step come back for their next token a moment later (after
// sampling); a step started before they do would serve one caller and leave
// the rest for the next, and the steps would alternate between one row and
// the others. So a leader first waits until every cache of the previous step
// is queued again or forgotten (its generation ended), for a bounded time
// (default_gather_wait). A caller alone finds itself the only one expected
// and steps at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "llm/generate.h"
#include "llm/hparams.h"
#include "llm/kv_cache.h"
#include "llm/weights.h"

namespace velmor {

// One generation's share of a step: `tokens` fed at positions pos0, pos0 + 1,
// ... of `cache`.
struct StepPart {
    KvCache* cache = nullptr;
    std::span<const std::uint64_t> tokens;
    std::uint64_t pos0 = 0;
    bool want_logits = true;  // the logits of the last token
    // Asked before each layer: once true, the part leaves the step there and
    // gets no logits, its cache holding part of the tokens; the step goes on
    // with the other parts (and ends when none is left).
    const AbandonedFn* abandoned = nullptr;
};

// Feeds every part through all layers at once, rows of different caches side
// by side, and returns each part's logits (empty where not wanted, or where
// the part left the step abandoned). A part that leaves changes no bit of the
// others' logits. Two parts must not share a cache. Every failure is a fatal
// stop.
std::vector<std::vector<float>> forward_step(std::span<const StepPart> parts, const ModelHparams& hp,
                                             const ModelWeights& w);

class StepBatcher {
public:
    // What one step does with the parts queued for it (forward_step; tests
    // put their own in to hold a step while others queue).
    using StepFn = std::function<std::vector<std::vector<float>>(std::span<const StepPart>)>;
    // How long a leader waits for the previous step's callers, given how long
    // that step took.
    using GatherWait = std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)>;

    // Half the previous step, and never more than 20 ms: a caller held up
    // elsewhere (a client slow to take its text) costs the others at most
    // this much per step.
    static std::chrono::steady_clock::duration default_gather_wait(std::chrono::steady_clock::duration last_step);

    // Refers to the model, which must outlive it. An empty `step` is
    // forward_step on the model.
    StepBatcher(const ModelHparams& hp, const ModelWeights& w, StepFn step = {},
                GatherWait gather_wait = default_gather_wait);
    StepBatcher(const StepBatcher&) = delete;
    StepBatcher& operator=(const StepBatcher&) = delete;

    // Feeds `part` in the next step and returns its logits (empty when not
    // wanted, or when it left the step abandoned; its caller then comes back
    // when the step ends). Its tokens and cache are checked first, so a bad
    // part stops alone; a fatal stop inside a shared step reaches every
    // caller in it, those that left it included.
    std::vector<float> feed(const StepPart& part);

    // Parts waiting for the next step.
    std::size_t queued() const;

    // The generation of `cache` has ended: the next step does not wait for it.
    void forget(const KvCache* cache);

    // Whether another generation than that of `cache` is queued or was in
    // the last step (a prompt is then fed in shorter chunks).
    bool others_active(const KvCache* cache) const;

private:
    struct Pending {
        StepPart part;
        std::vector<float> logits;
        std::exception_ptr error;
        bool done = false;
    };
    void lead(std::unique_lock<std::mutex>& lock);
    // Waits (within the limit) for the previous step's caches to queue again,
    // or until another leader has stepped `me`.
    void gather(std::unique_lock<std::mutex>& lock, const Pending& me);
    bool all_expected_queued() const;

    const ModelHparams& hp_;
    const ModelWeights& w_;
    StepFn step_;
    GatherWait gather_wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pending*> queue_;
    bool stepping_ = false;
    std::vector<const KvCache*> expected_;  // the previous step's caches, not yet forgotten
    std::chrono::steady_clock::duration last_step_{};
};

}  // namespace velmor
