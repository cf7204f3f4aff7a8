#include "llm/step_batcher.h"

#include <algorithm>
#include <memory>
#include <new>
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

// A caller's own copy of a step's failure: each caller is free to catch and
// rethrow a fatal stop without touching another thread's. Other failures are
// shared as they are.
std::exception_ptr own_error(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const FatalStop& e) {
        return std::make_exception_ptr(FatalStop(e));
    } catch (...) {
        return error;
    }
}

bool departed(const StepPart& p) { return p.abandoned && *p.abandoned && (*p.abandoned)(); }

// The parts of a step still being fed, in step order, and their residual
// rows, n x n_embd, parts back to back.
struct LiveRows {
    std::vector<std::size_t> parts;
    std::vector<float> X;
};

std::vector<detail::BlockRow> block_rows(std::span<const StepPart> parts, const std::vector<std::size_t>& live) {
    std::vector<detail::BlockRow> rows;
    for (const std::size_t i : live)
        for (std::uint64_t t = 0; t < parts[i].tokens.size(); ++t)
            rows.push_back({parts[i].cache, checked_add(parts[i].pos0, t)});
    return rows;
}

// Takes the parts whose generation nobody waits for any more out of the step,
// with their rows; the others' rows keep their values and their order, so
// their arithmetic does not change. Returns whether any left.
bool drop_departed(std::span<const StepPart> parts, LiveRows& live, std::uint64_t n_embd) {
    std::vector<std::size_t> kept;
    std::size_t from = 0, to = 0;
    for (const std::size_t i : live.parts) {
        const std::size_t width = parts[i].tokens.size() * n_embd;
        if (!departed(parts[i])) {
            kept.push_back(i);
            if (to != from) std::copy_n(live.X.begin() + from, width, live.X.begin() + to);
            to += width;
        }
        from += width;
    }
    if (kept.size() == live.parts.size()) return false;
    live.parts = std::move(kept);
    live.X.resize(to);
    return true;
}

// The output norm and projection of the last row of each live part that
// wants its logits, the projection shared by all of them.
void output_logits(std::span<const StepPart> parts, const LiveRows& live, const ModelHparams& hp,
                   const ModelWeights& w, const ForwardDims& d, std::vector<std::vector<float>>& logits) {
    std::vector<std::size_t> wanted;
    std::vector<float> H;
    std::uint64_t end = 0;
    for (const std::size_t i : live.parts) {
        end += parts[i].tokens.size();
        if (!parts[i].want_logits) continue;
        wanted.push_back(i);
        const float* last = live.X.data() + (end - 1) * d.n_embd;
        H.insert(H.end(), last, last + d.n_embd);
    }
    if (wanted.empty()) return;
    rms_norm_rows(H.data(), wanted.size(), d.n_embd, w.output_norm, hp.norm_eps, H.data());
    std::vector<float> Y(checked_mul(wanted.size(), d.vocab));
    detail::matvec_rows(H, wanted.size(), tensor_bytes(*w.file, w.output), w.output.ggml_type, d.n_embd, d.vocab, Y);
    for (std::size_t k = 0; k < wanted.size(); ++k)
        logits[wanted[k]].assign(Y.begin() + static_cast<std::ptrdiff_t>(k * d.vocab),
                                 Y.begin() + static_cast<std::ptrdiff_t>((k + 1) * d.vocab));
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

    LiveRows live;
    live.X.resize(checked_mul(n, d.n_embd));
    std::uint64_t row = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        live.parts.push_back(i);
        for (const std::uint64_t token : parts[i].tokens)
            detail::embedding_row(w, d, token, live.X.data() + row++ * d.n_embd);
    }
    // Between layers, a part whose client has gone leaves the step, which
    // goes on with the other rows: however many leave together, the work
    // they leave behind is at most one layer of the step.
    auto block = std::make_unique<detail::TransformerBlock>(hp, w, block_rows(parts, live.parts));
    for (std::uint64_t l = 0; l < d.layers; ++l) {
        if (drop_departed(parts, live, d.n_embd)) {
            if (live.parts.empty()) return logits;
            block = std::make_unique<detail::TransformerBlock>(hp, w, block_rows(parts, live.parts));
        }
        block->run(l, live.X);
    }
    output_logits(parts, live, hp, w, d, logits);
    return logits;
}

}  // namespace

std::vector<std::vector<float>> forward_step(std::span<const StepPart> parts, const ModelHparams& hp,
                                             const ModelWeights& w) {
    return detail::stop_on_alloc_failure("the forward pass", [&] { return step(parts, hp, w); });
}

std::chrono::steady_clock::duration StepBatcher::default_gather_wait(std::chrono::steady_clock::duration last_step) {
    constexpr std::chrono::steady_clock::duration kMostWait = std::chrono::milliseconds(20);
    return std::min(last_step / 2, kMostWait);
}

StepBatcher::StepBatcher(const ModelHparams& hp, const ModelWeights& w, StepFn step, GatherWait gather_wait)
    : hp_(hp), w_(w), step_(std::move(step)), gather_wait_(std::move(gather_wait)) {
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
        if (!stepping_) gather(lock, me);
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

void StepBatcher::gather(std::unique_lock<std::mutex>& lock, const Pending& me) {
    const auto until = std::chrono::steady_clock::now() + gather_wait_(last_step_);
    // The caller that completes the gathering leads the step, with this
    // caller's part in it; this caller is then woken at the step's end, done.
    changed_.wait_until(lock, until, [&] { return me.done || stepping_ || all_expected_queued(); });
}

void StepBatcher::lead(std::unique_lock<std::mutex>& lock) {
    std::vector<Pending*> batch;
    batch.swap(queue_);
    stepping_ = true;
    lock.unlock();

    // Whatever fails from here on (memory too) reaches the callers of this
    // step as their error: a leader that left with the step still marked as
    // running would keep every later caller waiting for good.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<float>> out;
    std::exception_ptr error;
    try {
        std::vector<StepPart> parts;
        parts.reserve(batch.size());
        for (const Pending* p : batch) parts.push_back(p->part);
        out = step_(parts);
        if (out.size() != parts.size()) fatal("a forward step returned results for another number of parts");
    } catch (...) {
        error = std::current_exception();
    }

    const auto took = std::chrono::steady_clock::now() - t0;
    lock.lock();
    last_step_ = took;
    expected_.clear();
    // After a failure nobody of this step comes back. A caller whose part
    // left the step abandoned does not come back either, but its generation
    // ends and forgets its cache as soon as it is woken here.
    if (!error) {
        try {
            for (const Pending* p : batch) expected_.push_back(p->part.cache);
        } catch (const std::bad_alloc&) {
            expected_.clear();  // the next step waits for nobody
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = *batch[i];
        if (error)
            p.error = own_error(error);
        else
            p.logits = std::move(out[i]);
        p.done = true;
    }
    stepping_ = false;
    changed_.notify_all();
}

}  // namespace velmor
