#pragma once
// Early return of an error value inside the image pipelines, which chain many
// fallible layer calls: VELMOR_TRY(expr) yields the value of a Result or
// returns its error unchanged from the enclosing function.
#include <utility>

#include "core/error.h"

#define VELMOR_TRY(expr)                                                  \
    ({                                                                    \
        auto velmor_try_result_ = (expr);                                 \
        if (!velmor_try_result_)                                          \
            return std::unexpected(std::move(velmor_try_result_.error())); \
        std::move(*velmor_try_result_);                                   \
    })

#define VELMOR_TRY_STATUS(expr)                                           \
    do {                                                                  \
        auto velmor_try_status_ = (expr);                                 \
        if (!velmor_try_status_)                                          \
            return std::unexpected(std::move(velmor_try_status_.error())); \
    } while (0)
