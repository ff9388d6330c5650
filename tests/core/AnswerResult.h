#pragma once

#include "core/Answer.h"

#include <nlohmann/json.hpp>

// The result of a successful answer as a JSON value, whichever form the command answered in.
inline nlohmann::json resultOf(const orvessa::Answer& answer) {
    return nlohmann::json::parse(answer.resultText());
}
