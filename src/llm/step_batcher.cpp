#include "llm/step_batcher.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/error.h"
#include "formats/weight_views.h"
#include "llm/forward_cpu.h"
#include "llm/forward_detail.h"
#include "llm/transformer_block.h"

namespace velmor {

namespace {

void check_part(const StepPart& p, const ModelHparams& hp, const ModelWeights& w, const ForwardDims& d) {
    if (!p.cache) fatal("a forward step part without a cache");
    if (p.tokens.empty()) fatal("forward pass over no tokens");
    detail::check_tokens(p.tokens, d.vocab);
    detail::check_layer_lists(hp, w, *p.cache);
}

// A step of one part whose generation nobody waits for any more. A step
// shared with other generations runs to its end for their sake.
bool abandoned_alone(std::span<const StepPart> parts) {
    return parts.size() == 1 && parts[0].abandoned && *parts[0].abandoned && (*parts[0].abandoned)();
}

std::vector<std::vector<float>> step(std::span<const StepPart> parts, const ModelHparams& hp,
                                     const ModelWeights& w) {
    const ForwardDims d = forward_dims(hp);
    std::uint64_t n = 0;
    for (const StepPart& p : parts) {
        check_part(p, hp, w, d);
        n = checked_add(n, p.tokens.size());
    }
    std::vector<std::vector<float>> logits(parts.size());
    if (n == 0) return logits;

    // The residual stream of every row, n x n_embd, parts back to back.
    std::vector<float> X(checked_mul(n, d.n_embd));
    std::vector<detail::BlockRow> rows;
    rows.reserve(n);
    for (const StepPart& p : parts)
        for (std::uint64_t t = 0; t < p.tokens.size(); ++t) {
            detail::embedding_row(w, d, p.tokens[t], X.data() + rows.size() * d.n_embd);
            rows.push_back({p.cache, checked_add(p.pos0, t)});
        }
    detail::TransformerBlock block(hp, w, std::move(rows));
    for (std::uint64_t l = 0; l < d.layers; ++l) {
        if (abandoned_alone(parts)) return logits;
        block.run(l, X);
    }

    // The output norm and projection of each wanted last row, the projection
    // shared by all of them.
    std::vector<std::size_t> wanted;
    std::vector<float> H;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        end += parts[i].tokens.size();
        if (!parts[i].want_logits) continue;
        wanted.push_back(i);
        const float* last = X.data() + (end - 1) * d.n_embd;
        H.insert(H.end(), last, last + d.n_embd);
    }
    if (wanted.empty()) return logits;
    X = {};
    rms_norm_rows(H.data(), wanted.size(), d.n_embd, w.output_norm, hp.norm_eps, H.data());
    std::vector<float> Y(checked_mul(wanted.size(), d.vocab));
    detail::matvec_rows(H, wanted.size(), tensor_bytes(*w.file, w.output), w.output.ggml_type, d.n_embd, d.vocab, Y);
    for (std::size_t k = 0; k < wanted.size(); ++k)
        logits[wanted[k]].assign(Y.begin() + static_cast<std::ptrdiff_t>(k * d.vocab),
                                 Y.begin() + static_cast<std::ptrdiff_t>((k + 1) * d.vocab));
    return logits;
}

}  // namespace

std::vector<std::vector<float>> forward_step(std::span<const StepPart> parts, const ModelHparams& hp,
                                             const ModelWeights& w) {
    return detail::stop_on_alloc_failure("the forward pass", [&] { return step(parts, hp, w); });
}

StepBatcher::StepBatcher(const ModelHparams& hp, const ModelWeights& w, StepFn step)
    : hp_(hp), w_(w), step_(std::move(step)) {
    if (!step_) step_ = [this](std::span<const StepPart> parts) { return forward_step(parts, hp_, w_); };
}

std::size_t StepBatcher::queued() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::vector<float> StepBatcher::feed(const StepPart& part) {
    // Checked here, on the caller's own thread, so that a bad token or cache
    // stops this generation only.
    check_part(part, hp_, w_, forward_dims(hp_));
    Pending me{part, {}, {}, false};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&me);
    while (!me.done) {
        // Not done and no step running: this part is still queued, and the
        // next step is ours to lead once the others are back.
        if (!stepping_) gather(lock);
        if (me.done) break;
        if (!stepping_)
            lead(lock);
        else
            changed_.wait(lock);
    }
    lock.unlock();
    if (me.error) std::rethrow_exception(me.error);
    return std::move(me.logits);
}

void StepBatcher::forget(const KvCache* cache) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase(expected_, cache);
    changed_.notify_all();
}

bool StepBatcher::others_active(const KvCache* cache) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(queue_.begin(), queue_.end(), [&](const Pending* p) { return p->part.cache != cache; }) ||
           std::any_of(expected_.begin(), expected_.end(), [&](const KvCache* c) { return c != cache; });
}

bool StepBatcher::all_expected_queued() const {
    for (const KvCache* c : expected_)
        if (std::none_of(queue_.begin(), queue_.end(), [&](const Pending* p) { return p->part.cache == c; }))
            return false;
    return true;
}

void StepBatcher::gather(std::unique_lock<std::mutex>& lock) {
    // A caller held up elsewhere (a client slow to take its text) costs the
    // others at most this much per step.
    constexpr std::chrono::steady_clock::duration kMostWait = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + std::min(last_step_ / 2, kMostWait);
    changed_.wait_until(lock, until, [&] { return stepping_ || all_expected_queued(); });
}

void StepBatcher::lead(std::unique_lock<std::mutex>& lock) {
    std::vector<Pending*> batch;
    batch.swap(queue_);
    stepping_ = true;
    lock.unlock();

    std::vector<StepPart> parts;
    parts.reserve(batch.size());
    for (const Pending* p : batch) parts.push_back(p->part);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<float>> out;
    std::optional<FatalStop> stop;
    std::exception_ptr other;
    try {
        out = step_(parts);
        if (out.size() != parts.size()) fatal("a forward step returned results for another number of parts");
    } catch (const FatalStop& e) {
        stop = e;
    } catch (...) {
        other = std::current_exception();
    }

    const auto took = std::chrono::steady_clock::now() - t0;
    lock.lock();
    last_step_ = took;
    expected_.clear();
    // After a stop nobody of this step comes back.
    if (!stop && !other)
        for (const Pending* p : batch) expected_.push_back(p->part.cache);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = *batch[i];
        // Each caller gets a stop of its own, free to catch and rethrow it
        // without touching another thread's.
        if (stop)
            p.error = std::make_exception_ptr(FatalStop(*stop));
        else if (other)
            p.error = other;
        else
            p.logits = std::move(out[i]);
        p.done = true;
    }
    stepping_ = false;
    changed_.notify_all();
}

}  // namespace velmor
