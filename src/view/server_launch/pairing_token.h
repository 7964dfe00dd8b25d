#pragma once
// The pairing token that travels inside the QR code to the smartphone app. It is a pairing
// secret, so it comes from the system's cryptographic random source.

#include <QString>

// 128 letters, each drawn uniformly from a-z, A-Z and 0-9.
QString generateRandomString();
