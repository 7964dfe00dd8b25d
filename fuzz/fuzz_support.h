#pragma once
// What every fuzz target shares: one Qt application for the whole run, standard output silenced
// (the engines write a log line for every message), and a way to run the event loop until nothing
// is left to do, so that each input ends with no operation still waiting.

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Makes the application object once; call from LLVMFuzzerInitialize.
void startApplication(int* argc, char*** argv);

// Delivers posted events, also those posted while delivering (a chain of queued completions).
void runPostedEvents();

// The input split at line feeds (the separator is not part of any piece).
QList<QByteArray> lines(const uint8_t* data, size_t size);

} // namespace fuzz
