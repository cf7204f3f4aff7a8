/*
 * Steps SD1.5 latents through a PNDM multistep sampler on the 1000-step training schedule.
 * pndm_new fixes the timestep list and the cumulative-alpha table. Each pndm_step call must then
 * pass the next listed timestep, because counter, history and stored_sample carry state between
 * calls. Step 0 moves with its one prediction and keeps its sample. Step 1 redoes that interval
 * from the kept sample with the average of both predictions, and later steps combine the last two
 * to four predictions through pndm_combine.
 */
#include "image/sd_scheduler.h"

#include <cmath>
#include <string>

namespace velmor {

namespace {

constexpr std::uint64_t kTrainTimesteps = 1000;

}  // namespace

std::vector<float> scaled_linear_alpha_bar() {
    std::vector<float> table(kTrainTimesteps);
    float p = 1.0f;
    for (std::uint64_t k = 0; k < kTrainTimesteps; ++k) {
        // At k = 0 the factor k/999 is 0 and s is its start value; at k = 999 the factor is 1 and
        // s reaches its end value. So table[0] = 1 - s0^2, and the table falls from there.
        const float s = (static_cast<float>(k) / 999.0f) * 0.08038975f + 0.029154759f;
        const float beta = s * s;
        p = p * (1.0f - beta);
        table[k] = p;
    }
    return table;
}

Result<PndmScheduler> pndm_new(std::uint64_t steps) {
    if (steps < 1 || steps > kTrainTimesteps)
        return fail("SD1 inference steps must be between 1 and " + std::to_string(kTrainTimesteps));
    PndmScheduler s;
    // Integer division: 20 steps give a ratio of 50, base timesteps 1, 51, ..., 951, and the list
    // 951, 901, 901, 851, ..., 1.
    s.step_ratio = kTrainTimesteps / steps;
    std::vector<std::uint64_t> base(steps);
    for (std::uint64_t i = 0; i < steps; ++i) base[i] = s.step_ratio * i + 1;
    if (steps == 1) {
        s.timesteps = {base[0]};
    } else {
        // The second-largest timestep is evaluated twice: once as the target
        // of the first interval's start, once as its own step.
        s.timesteps.push_back(base[steps - 1]);
        s.timesteps.push_back(base[steps - 2]);
        for (std::uint64_t i = steps - 1; i-- > 0;) s.timesteps.push_back(base[i]);
    }
    s.alpha_bar = scaled_linear_alpha_bar();
    // History never grows past four entries; the oldest is dropped first.
    s.history.reserve(4);
    return s;
}

Result<std::vector<float>> pndm_combine(const std::vector<const std::vector<float>*>& entries,
                                        std::span<const float> coefficients) {
    if (entries.empty() || entries.size() != coefficients.size())
        fatal("pndm_combine needs one coefficient per history entry");
    const std::size_t len = entries.front()->size();
    for (const auto* e : entries)
        if (e->size() != len) return fail("PNDM history tensors have inconsistent lengths");
    const std::size_t k = entries.size();
    std::vector<float> r(len, 0.0f);
    for (std::size_t j = 0; j < k; ++j) {
        // Entries are stored oldest first, so walking from the back pairs coefficient 0 with the
        // newest prediction.
        const std::vector<float>& h = *entries[k - 1 - j];
        const float c = coefficients[j];
        for (std::size_t i = 0; i < len; ++i) r[i] = h[i] * c + r[i];
    }
    return r;
}

Result<std::vector<float>> pndm_step(PndmScheduler& s, std::span<const float> m, std::uint64_t t,
                                     std::span<const float> x) {
    if (m.size() != x.size())
        return fail("scheduler sample/model length mismatch: " + std::to_string(x.size()) + " vs " +
                    std::to_string(m.size()));
    if (t > kTrainTimesteps - 1)
        return fail("scheduler timestep " + std::to_string(t) + " is outside the SD1 training schedule");
    if (s.counter >= s.timesteps.size()) return fail("scheduler received more steps than configured");
    if (t != s.timesteps[s.counter])
        return fail("scheduler expected timestep " + std::to_string(s.timesteps[s.counter]) + " at step " +
                    std::to_string(s.counter) + ", got " + std::to_string(t));

    std::uint64_t a = 0;
    std::int64_t prev = 0;
    std::vector<float> sample;
    // Step 1 redoes the first interval from the stored step-0 sample, not from x. Here a is the
    // earlier timestep t + ratio, and this prediction is not added to history.
    if (s.counter == 1) {
        a = t + s.step_ratio;
        prev = static_cast<std::int64_t>(t);
        if (!s.stored_sample) fatal("PNDM step 1 without the sample of step 0");
        sample = std::move(*s.stored_sample);
        s.stored_sample.reset();
    } else {
        a = t;
        prev = static_cast<std::int64_t>(t) - static_cast<std::int64_t>(s.step_ratio);
        if (s.history.size() == 4) s.history.erase(s.history.begin());
        s.history.emplace_back(m.begin(), m.end());
        sample.assign(x.begin(), x.end());
    }

    std::vector<float> e;
    const std::size_t n = s.history.size();
    // Step 0 records its prediction and input sample and moves with the single prediction.
    if (n == 1 && s.counter == 0) {
        e.assign(m.begin(), m.end());
        s.stored_sample = std::vector<float>(x.begin(), x.end());
    } else if (n == 1 && s.counter == 1) {
        const std::vector<float>& h1 = s.history[0];
        const std::size_t len = std::min(m.size(), h1.size());
        e.resize(len);
        // The average of the step-0 and step-1 predictions.
        for (std::size_t i = 0; i < len; ++i) e[i] = (m[i] + h1[i]) * 0.5f;
    } else {
        std::vector<const std::vector<float>*> entries;
        for (const auto& h : s.history) entries.push_back(&h);
        // Adams-Bashforth weights for two, three and four past predictions, newest first.
        static const float c2[] = {1.5f, -0.5f};
        static const float c3[] = {1.9166666f, -1.3333334f, 0.41666666f};
        static const float c4[] = {2.2916667f, -2.4583333f, 1.5416666f, -0.375f};
        std::span<const float> coeffs;
        if (n == 2) coeffs = c2;
        else if (n == 3) coeffs = c3;
        else if (n == 4) coeffs = c4;
        else fatal("PNDM history of " + std::to_string(n) + " entries at step " + std::to_string(s.counter));
        auto combined = pndm_combine(entries, coeffs);
        if (!combined) return std::unexpected(std::move(combined.error()));
        e = std::move(*combined);
    }

    if (sample.size() != e.size()) return fail("PNDM sample/model length mismatch");
    const float at = s.alpha_bar[a];
    // A previous timestep below zero reads alpha_bar[0]; this happens at the last step, where t =
    // 1 with ratio 50 gives -49.
    const float ap = prev >= 0 ? s.alpha_bar[static_cast<std::size_t>(prev)] : s.alpha_bar[0];
    const float c = std::sqrt(ap / at);
    // alpha_bar decreases, so ap is at least at and delta is non-negative. The step scales the
    // sample by sqrt(ap/at) and subtracts delta/d times the combined prediction.
    const float d = std::sqrt(((1.0f - at) * at) * ap) + std::sqrt(1.0f - ap) * at;
    const float delta = ap - at;
    std::vector<float> out(sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) out[i] = sample[i] * c - (e[i] * delta) / d;
    ++s.counter;
    return out;
}

}  // namespace velmor
