#pragma once
// The client's self id: six digits from "0" to "8".

#include <QString>

// Six characters, each from randomBetween().
QString randomString();
// One character code from 48 ("0") to 56 ("8"): 48 + floor(9 * u), u uniform in [0, 1).
int randomBetween();
